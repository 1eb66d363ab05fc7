#include "facade/TKSDKDateFormatting.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/base/Platform.h"
#include "platform/time/Clock.h"

namespace trakelle {

namespace {

// The system's own zone file is looked at again after this much uptime; a zone set in the
// environment is followed at once.
constexpr double kZoneFileRecheckSeconds = 30;

// localtime_r need not notice a changed zone by itself, and tzset() costs a stat of the
// zone file whenever no zone is set in the environment: once per body in a burst. It runs
// when the environment's zone differs from the one it last saw, or when the zone file is
// due for another look.
class ZoneWatch {
 public:
  void refresh() {
    const char* zone = std::getenv("TZ");
    const double now = Platform::clock()->uptime();
    std::lock_guard lock(mutex_);
    const bool zoneChanged = !checked_ || (zone != nullptr) != zone_.has_value() || (zone && *zone_ != zone);
    if (!zoneChanged && now - checkedAt_ < kZoneFileRecheckSeconds && now >= checkedAt_) return;
    ::tzset();
    checked_ = true;
    zone_ = zone ? std::optional<std::string>(zone) : std::nullopt;
    checkedAt_ = now;
  }

 private:
  std::mutex mutex_;
  bool checked_ = false;
  std::optional<std::string> zone_;
  double checkedAt_ = 0;
};

ZoneWatch& zoneWatch() {
  static auto* watch = new ZoneWatch();
  return *watch;
}

}  // namespace

std::string TKSDKDateFormatting::dateText(double secondsSince1970) {
  const double whole = std::floor(secondsSince1970);
  // Converting a double outside time_t's range is undefined, and NaN has no date.
  if (!(whole >= static_cast<double>(std::numeric_limits<std::time_t>::min()) &&
        whole < static_cast<double>(std::numeric_limits<std::time_t>::max()))) {
    return {};
  }
  const auto seconds = static_cast<std::time_t>(whole);
  zoneWatch().refresh();
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  // Only numeric conversions, which strftime writes alike in every locale.
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H%M%S%z", &local);
  return std::string(text, length);
}

}  // namespace trakelle
