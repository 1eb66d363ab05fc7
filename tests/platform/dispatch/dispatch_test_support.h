#pragma once

#include <memory>

#include "platform/time/Clock.h"
#include "platform/base/Platform.h"

namespace trakelle {

// Puts a ManualClock behind Platform::clock() for the scope of a test.
class ScopedManualClock {
 public:
  ScopedManualClock() : clock_(std::make_shared<ManualClock>()) { Platform::setClock(clock_); }
  ~ScopedManualClock() { Platform::setClock(nullptr); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;

  ManualClock* operator->() const { return clock_.get(); }
  const std::shared_ptr<ManualClock>& get() const { return clock_; }

 private:
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace trakelle
