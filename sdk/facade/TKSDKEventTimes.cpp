#include "facade/TKSDKEventTimes.h"

#include <algorithm>

namespace trakelle {

std::optional<double> TKSDKEventTimes::lastTime(std::string_view key) const {
  const auto it = times_.find(key);
  if (it == times_.end()) return std::nullopt;
  return it->second;
}

void TKSDKEventTimes::record(std::string_view key, double now, double window) {
  if (const auto it = times_.find(key); it != times_.end()) {
    it->second = now;
    return;
  }
  times_.emplace(std::string(key), now);
  if (times_.size() >= nextSweep_) {
    dropExpired(now, window);
    nextSweep_ = std::max(kFirstSweep, 2 * times_.size());
  }
}

// The exact complement of the throttle's test (`now - last < window`): nothing dropped
// could have refused or flagged anything. Entries dated after `now` (the device's date was
// moved back) still count and stay.
void TKSDKEventTimes::dropExpired(double now, double window) {
  std::erase_if(times_, [&](const auto& entry) {
    return entry.first != kLaunchEventKey && now - entry.second >= window;
  });
}

}  // namespace trakelle
