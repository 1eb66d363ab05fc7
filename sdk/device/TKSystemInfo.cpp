#include "device/TKSystemInfo.h"

#include "platform/device/Device.h"
#include "platform/data/Format.h"
#include "platform/base/Platform.h"

namespace trakelle {

namespace {

Value::Dictionary deviceScreenSize() {
  const ScreenSize size = Platform::device()->nativeScreenSize();
  return Value::Dictionary{{"x_px", size.width}, {"y_px", size.height}};
}

}  // namespace

std::optional<std::string> TKSystemInfo::machineModel() { return Platform::device()->machineModel(); }

const Value::Dictionary& TKSystemInfo::getSystemInfo() {
  static const auto& info = *new Value::Dictionary{
      {"device_model", formatString("%@", machineModel())},
      {"osVersion", "99.9 (Build 99999)"},
      {"ram_size", "999"},
      {"cpu_type", "ARM64"},
      {"cpu_speed", "-1"},
      {"cpu_count", "9"},
      {"cpu_64bits", "true"},
      {"dim", deviceScreenSize()},
  };
  return info;
}

}  // namespace trakelle
