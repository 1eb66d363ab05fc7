/*
 * Checks done_ without the lock, then again under mutex_, so later callers return quickly and
 * concurrent ones wait for the running block.
 */
#include "platform/dispatch/DispatchOnce.h"

#include <cstdio>
#include <cstdlib>

namespace trakelle {

void DispatchOnce::operator()(const std::function<void()>& block) {
  if (done_.load(std::memory_order_acquire)) return;
  const std::thread::id self = std::this_thread::get_id();
  if (runner_.load(std::memory_order_relaxed) == self) {
    std::fputs("trakelle: DispatchOnce called again from inside its own block\n", stderr);
    std::abort();
  }
  std::lock_guard lock(mutex_);
  if (done_.load(std::memory_order_relaxed)) return;
  // Clears runner_ even when the block throws; done_ is then still false, so the next call runs
  // the block again.
  struct RunnerMark {
    std::atomic<std::thread::id>& runner;
    ~RunnerMark() { runner.store(std::thread::id(), std::memory_order_relaxed); }
  } mark{runner_};
  runner_.store(self, std::memory_order_relaxed);
  block();
  // Pairs with the acquire load at the top, making the block's writes visible to callers that skip
  // the lock.
  done_.store(true, std::memory_order_release);
}

void DispatchOnce::reset() {
  std::lock_guard lock(mutex_);
  done_.store(false, std::memory_order_release);
}

}  // namespace trakelle
