#include "facade/TKSDKEventTimes.h"

#include <algorithm>

namespace trakelle {

std::optional<double> TKSDKEventTimes::lastTime(std::string_view key) const {
  const auto it = times_.find(key);
  if (it == times_.end()) return std::nullopt;
  return it->second.wall;
}

std::optional<double> TKSDKEventTimes::elapsed(std::string_view key, double uptime) const {
  const auto it = times_.find(key);
  if (it == times_.end()) return std::nullopt;
  return uptime - it->second.uptime;
}

void TKSDKEventTimes::record(std::string_view key, double now, double uptime, double window) {
  if (const auto it = times_.find(key); it != times_.end()) {
    it->second = {now, uptime};
    return;
  }
  times_.emplace(std::string(key), Times{now, uptime});
  if (times_.size() >= nextSweep_) {
    dropExpired(uptime, window);
    nextSweep_ = std::max(kFirstSweep, 2 * times_.size());
  }
}

// The exact complement of the throttle's test (`uptime - last < window`): nothing dropped
// could have refused or flagged anything.
void TKSDKEventTimes::dropExpired(double uptime, double window) {
  std::erase_if(times_, [&](const auto& entry) {
    return entry.first != kLaunchEventKey && uptime - entry.second.uptime >= window;
  });
}

}  // namespace trakelle
