#include "facade/TKSDKEventTimes.h"

namespace trakelle {

TKSDKEventTimes::TKSDKEventTimes(const TKSDKEventTimes& other) { copyFrom(other); }

TKSDKEventTimes& TKSDKEventTimes::operator=(const TKSDKEventTimes& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

TKSDKEventTimes::TKSDKEventTimes(TKSDKEventTimes&& other) noexcept
    : times_(std::move(other.times_)),
      oldest_(std::exchange(other.oldest_, nullptr)),
      newest_(std::exchange(other.newest_, nullptr)) {
  other.times_.clear();
}

TKSDKEventTimes& TKSDKEventTimes::operator=(TKSDKEventTimes&& other) noexcept {
  if (this != &other) {
    times_ = std::move(other.times_);
    other.times_.clear();
    oldest_ = std::exchange(other.oldest_, nullptr);
    newest_ = std::exchange(other.newest_, nullptr);
  }
  return *this;
}

// The copy's links must point at its own elements, in the same order as the original's.
void TKSDKEventTimes::copyFrom(const TKSDKEventTimes& other) {
  times_.clear();
  oldest_ = newest_ = nullptr;
  times_.reserve(other.times_.size());
  if (const auto launch = other.times_.find(kLaunchEventKey); launch != other.times_.end()) {
    times_.emplace(launch->first, Times{launch->second.wall, launch->second.uptime});
  }
  for (const Entry* entry = other.oldest_; entry; entry = entry->second.newer) {
    auto [it, inserted] = times_.emplace(entry->first, Times{entry->second.wall, entry->second.uptime});
    if (inserted) link(*it);
  }
}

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
    it->second.wall = now;
    it->second.uptime = uptime;
    if (key != kLaunchEventKey) {
      unlink(*it);
      link(*it);
    }
  } else {
    auto [inserted, _] = times_.emplace(std::string(key), Times{now, uptime});
    if (key != kLaunchEventKey) link(*inserted);
  }
  dropExpired(uptime, window);
}

void TKSDKEventTimes::link(Entry& entry) {
  entry.second.older = newest_;
  entry.second.newer = nullptr;
  if (newest_) newest_->second.newer = &entry;
  newest_ = &entry;
  if (!oldest_) oldest_ = &entry;
}

void TKSDKEventTimes::unlink(Entry& entry) {
  Times& times = entry.second;
  (times.older ? times.older->second.newer : oldest_) = times.newer;
  (times.newer ? times.newer->second.older : newest_) = times.older;
  times.older = times.newer = nullptr;
}

// The test is the exact complement of the throttle's (`uptime - last < window`): nothing
// dropped could have refused or flagged anything. The walk stops at the first key still
// inside the window; should the uptime clock ever step back, keys recorded after a later
// one merely wait a little longer.
void TKSDKEventTimes::dropExpired(double uptime, double window) {
  for (int dropped = 0; dropped < kDropsPerRecord && oldest_; ++dropped) {
    Entry& entry = *oldest_;
    if (uptime - entry.second.uptime < window) return;
    unlink(entry);
    times_.erase(times_.find(std::string_view(entry.first)));
  }
}

}  // namespace trakelle
