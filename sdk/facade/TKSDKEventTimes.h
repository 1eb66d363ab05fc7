#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trakelle {

// The key of the launch: a launch has no values.
inline constexpr std::string_view kLaunchEventKey = "Launched;tk;";

// When a request was last built for each event key in this process: the wall time (seconds
// since 1970), which dates the session, and the uptime, which the session throttle measures
// on. The user may move the device's date back at any moment; a throttle on wall time would
// then refuse every launch until the clock caught up again.
//
// Only an entry younger than the throttle window can still refuse a launch or flag a
// recurring event, so older ones are dropped from time to time; the launch's never is.
// Without that, events whose values change with every call (levels, scores) would keep one
// entry each for the life of the process.
class TKSDKEventTimes {
 public:
  // The wall time of the key's last request.
  std::optional<double> lastTime(std::string_view key) const;
  // Seconds since the key's last request on the uptime clock.
  std::optional<double> elapsed(std::string_view key, double uptime) const;
  // Records `now` (wall) and `uptime` for `key`. Entries at least `window` seconds older
  // than `uptime` may go.
  void record(std::string_view key, double now, double uptime, double window);
  std::size_t size() const { return times_.size(); }

 private:
  // A sweep waits until the table has doubled since the last one, so recording stays
  // logarithmic on average however many keys are alive.
  static constexpr std::size_t kFirstSweep = 64;

  void dropExpired(double uptime, double window);

  struct Times {
    double wall;
    double uptime;
  };
  std::map<std::string, Times, std::less<>> times_;
  std::size_t nextSweep_ = kFirstSweep;
};

}  // namespace trakelle
