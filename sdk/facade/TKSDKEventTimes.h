#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace trakelle {

// The key of the launch: a launch has no values.
inline constexpr std::string_view kLaunchEventKey = "Launched;tk;";

// When a request was last built for each event key in this process: the wall time (seconds
// since 1970), which dates the session, and the uptime, which the session throttle measures
// on. The user may move the device's date back at any moment; a throttle on wall time would
// then refuse every launch until the clock caught up again.
//
// Only an entry younger than the throttle window can still refuse a launch or flag a
// recurring event, so older ones are dropped; the launch's never is. Without that, events
// whose values change with every call (levels, scores) would keep one entry each for the
// life of the process, and a burst of distinct names would hold its memory long after.
// The keys are kept in the order they were last recorded, so the expired ones are always
// at the old end and each record drops a few of them: the table holds little more than
// the keys still inside the window, and no record pays for a walk over the whole table.
class TKSDKEventTimes {
 public:
  TKSDKEventTimes() = default;
  TKSDKEventTimes(const TKSDKEventTimes& other);
  TKSDKEventTimes& operator=(const TKSDKEventTimes& other);
  TKSDKEventTimes(TKSDKEventTimes&& other) noexcept;
  TKSDKEventTimes& operator=(TKSDKEventTimes&& other) noexcept;
  ~TKSDKEventTimes() = default;

  // The wall time of the key's last request.
  std::optional<double> lastTime(std::string_view key) const;
  // Seconds since the key's last request on the uptime clock.
  std::optional<double> elapsed(std::string_view key, double uptime) const;
  // Records `now` (wall) and `uptime` for `key`. Entries at least `window` seconds older
  // than `uptime` may go.
  void record(std::string_view key, double now, double uptime, double window);
  std::size_t size() const { return times_.size(); }

 private:
  // Expired keys dropped by each record: more than the one a record can add, so a backlog
  // left by a burst drains while events go on, and still a constant cost per record.
  static constexpr int kDropsPerRecord = 4;

  struct Times;
  using Entry = std::pair<const std::string, Times>;
  struct Times {
    double wall;
    double uptime;
    // Neighbours in record order; the launch's entry is never linked, it never expires.
    Entry* older = nullptr;
    Entry* newer = nullptr;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  void link(Entry& entry);
  void unlink(Entry& entry);
  void dropExpired(double uptime, double window);
  void copyFrom(const TKSDKEventTimes& other);

  // Elements of an unordered map keep their address while the map grows, which the links
  // rely on.
  std::unordered_map<std::string, Times, KeyHash, std::equal_to<>> times_;
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
};

}  // namespace trakelle
