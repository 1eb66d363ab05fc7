#pragma once

#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

// The hardware description sent as "deviceData". Apart from the model and the screen, its
// entries are fixed values the service expects, not readings of the device.
struct TKSystemInfo {
  // The hardware model identifier; nothing when it cannot be read.
  static std::optional<std::string> machineModel();
  // Built on the first call; every later call answers the same dictionary (callers that
  // change it take a copy).
  static const Value::Dictionary& getSystemInfo();

  TKSystemInfo() = delete;
};

}  // namespace trakelle
