#pragma once

#include <cstdint>
#include <functional>

namespace trakelle {

// The system clock. Every delay, timeout, throttle and timer in the client reads the clock
// found at Platform::clock(), so tests put a ManualClock there and never sleep.
class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time, seconds since 1970.
  virtual double now() const = 0;
  // Monotonic seconds since an arbitrary origin; deadlines are expressed on this scale.
  virtual double uptime() const = 0;

  // Runs `fire` once uptime() >= deadlineUptime. `fire` only moves work elsewhere (it
  // enqueues onto a queue), so it must be cheap and must not block. The returned token
  // cancels it; tokens are never 0.
  virtual std::uint64_t schedule(double deadlineUptime, std::function<void()> fire) = 0;
  // Cancelling a token that already fired (or was never issued) does nothing. A fire that
  // has already started is not waited for.
  virtual void cancel(std::uint64_t token) = 0;
};

}  // namespace trakelle

// The two implementations are part of what users of this header expect to find.
#include "platform/time/ManualClock.h"
#include "platform/time/SystemClock.h"
