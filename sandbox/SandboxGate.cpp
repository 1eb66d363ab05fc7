/*
 * Blocks threads on a condition variable until open() sets the flag under the mutex and wakes them
 * all.
 */
#include "SandboxGate.h"

namespace trakelle {

void SandboxGate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool SandboxGate::isOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void SandboxGate::waitUntilOpen() const {
  std::unique_lock lock(mutex_);
  opened_.wait(lock, [this] { return open_; });
}

}  // namespace trakelle
