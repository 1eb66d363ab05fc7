#pragma once

#include "platform/time/Clock.h"

namespace trakelle {

// The real clocks of the machine. Scheduled entries fire on one process-wide scheduler
// thread that is never destroyed, so the process may exit with entries still armed; every
// SystemClock shares it.
class SystemClock final : public Clock {
 public:
  double now() const override;
  double uptime() const override;
  std::uint64_t schedule(double deadlineUptime, std::function<void()> fire) override;
  void cancel(std::uint64_t token) override;

  // Ends the scheduler thread for good, for a host that shuts the client down: what is
  // still armed never fires, and nothing scheduled later does. False when the thread was
  // still busy after `timeoutSeconds`.
  static bool stopScheduler(double timeoutSeconds);
};

}  // namespace trakelle
