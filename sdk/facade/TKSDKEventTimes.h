#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trakelle {

// The key of the launch: a launch has no values.
inline constexpr std::string_view kLaunchEventKey = "Launched;tk;";

// When a request was last built for each event key in this process (seconds since 1970).
// The session throttle reads it, and the launch's entry also dates the session.
//
// Only an entry younger than the throttle window can still refuse a launch or flag a
// recurring event, so older ones are dropped from time to time; the launch's never is.
// Without that, events whose values change with every call (levels, scores) would keep one
// entry each for the life of the process.
class TKSDKEventTimes {
 public:
  std::optional<double> lastTime(std::string_view key) const;
  // Records `now` for `key`. Entries at least `window` seconds older than `now` may go.
  void record(std::string_view key, double now, double window);
  std::size_t size() const { return times_.size(); }

 private:
  // A sweep waits until the table has doubled since the last one, so recording stays
  // logarithmic on average however many keys are alive.
  static constexpr std::size_t kFirstSweep = 64;

  void dropExpired(double now, double window);

  std::map<std::string, double, std::less<>> times_;
  std::size_t nextSweep_ = kFirstSweep;
};

}  // namespace trakelle
