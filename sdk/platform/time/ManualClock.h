#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

#include "platform/time/Clock.h"

namespace trakelle {

// A clock that only moves when told to. Scheduled entries fire inside advance(), on the
// advancing thread; an entry that is already due when it is scheduled waits for the next
// advance (advance(0) fires it), so nothing ever fires under the caller of schedule().
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double now = 1'700'000'000.0, double uptime = 1000.0);

  double now() const override;
  double uptime() const override;
  std::uint64_t schedule(double deadlineUptime, std::function<void()> fire) override;
  void cancel(std::uint64_t token) override;

  // Moves wall and monotonic time forward, then fires every due entry in deadline order
  // (equal deadlines in the order they were scheduled), including entries that a firing
  // entry schedules when they are due too, before returning.
  void advance(double seconds);
  // Sets wall time only, as when the user changes the device's date.
  void setNow(double secondsSince1970);

  // Entries scheduled and neither fired nor cancelled. A test that must advance only after
  // another thread has armed a timeout waits for it with waitForPending().
  std::size_t pendingCount() const;
  void waitForPending(std::size_t atLeast) const;

 private:
  using Key = std::pair<double, std::uint64_t>;  // deadline, then token for FIFO ties

  mutable std::mutex mutex_;
  mutable std::condition_variable pendingChanged_;
  double now_;
  double uptime_;
  std::uint64_t nextToken_ = 1;
  std::map<Key, std::function<void()>> entries_;
  std::map<std::uint64_t, double> deadlineByToken_;
};

}  // namespace trakelle
