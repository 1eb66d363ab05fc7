/*
 * Keeps posted work in one list and runs it on the single thread that claimed the loop. post()
 * appends from whichever thread calls it, drain() empties the list in order, and run() alternates
 * drain() with a wait on changed_. The list, the stop flag and the counts share mutex_; a claim is
 * never undone, so its atomics can be read without the lock.
 */
#include "platform/dispatch/MainLoop.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/base/Immortal.h"

namespace trakelle {

MainLoop& MainLoop::shared() {
  static Immortal<MainLoop> instance;
  return *instance;
}

void MainLoop::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(work));
  ++progress_.posted;
  changed_.notify_one();
}

bool MainLoop::isMainThread() const {
  if (claimed_.load(std::memory_order_acquire)) {
    return mainThread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // Asked on every log line: the answer for this thread never changes, so ask the kernel once.
  static thread_local const bool isInitialThread = gettid() == getpid();
  return isInitialThread;
}

bool MainLoop::tryClaim() {
  const std::thread::id self = std::this_thread::get_id();
  if (!claimed_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    if (!claimed_.load(std::memory_order_relaxed)) {
      // The id is stored before the release store of claimed_, so a thread that sees the flag set
      // also sees the id.
      mainThread_.store(self, std::memory_order_relaxed);
      claimed_.store(true, std::memory_order_release);
    }
  }
  return mainThread_.load(std::memory_order_relaxed) == self;
}

std::size_t MainLoop::drainIfMain() { return tryClaim() ? drain() : 0; }

void MainLoop::claimCallingThread() {
  if (!tryClaim()) {
    // Running main-queue work on two threads would break every "main thread only" rule.
    std::fputs("trakelle: the main queue is pumped by another thread\n", stderr);
    std::abort();
  }
}

std::size_t MainLoop::drain() {
  claimCallingThread();
  std::size_t ran = 0;
  std::unique_lock lock(mutex_);
  while (!work_.empty()) {
    std::function<void()> item = std::move(work_.front());
    work_.pop_front();
    ++progress_.taken;
    // The item runs and is destroyed unlocked, since it or what it captured may call post(), which
    // takes this mutex.
    lock.unlock();
    item();
    item = nullptr;
    ++ran;
    lock.lock();
  }
  return ran;
}

void MainLoop::run(const std::function<bool()>& shouldStop) {
  claimCallingThread();
  for (;;) {
    drain();
    if (shouldStop && shouldStop()) return;
    std::unique_lock lock(mutex_);
    if (stopRequested_) {
      stopRequested_ = false;
      return;
    }
    // Work posted since drain() returned makes the condition true at once, so it is not left
    // waiting. shouldStop is not polled during the wait: it is asked again only after a post() or
    // stop() ends it.
    changed_.wait(lock, [&] { return !work_.empty() || stopRequested_; });
  }
}

MainLoop::Progress MainLoop::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

void MainLoop::stop() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  changed_.notify_all();
}

}  // namespace trakelle
