#include "platform/time/Clock.h"

#include <memory>
#include <mutex>

#include "platform/base/Immortal.h"
#include "platform/base/Platform.h"

namespace trakelle {
namespace {

struct ClockSlot {
  std::mutex mutex;
  std::shared_ptr<Clock> systemClock = std::make_shared<SystemClock>();
  std::shared_ptr<Clock> current = systemClock;
};

// Immortal: timers armed on the system clock may still fire while the process exits.
ClockSlot& slot() {
  static Immortal<ClockSlot> instance;
  return *instance;
}

}  // namespace

std::shared_ptr<Clock> Platform::clock() {
  ClockSlot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.current;
}

void Platform::setClock(std::shared_ptr<Clock> clock) {
  ClockSlot& s = slot();
  std::unique_lock lock(s.mutex);
  if (!clock) clock = s.systemClock;
  s.current.swap(clock);
  lock.unlock();  // the replaced clock is released outside the lock
}

}  // namespace trakelle
