#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace trakelle {

// Runs a block once per guard object; callers that arrive while it runs wait for it. Unlike
// std::call_once the guard can be re-armed with reset(), for the few once-per-process
// guards a reset of the client starts over. A block that throws leaves the guard unarmed.
class DispatchOnce {
 public:
  DispatchOnce() = default;
  DispatchOnce(const DispatchOnce&) = delete;
  DispatchOnce& operator=(const DispatchOnce&) = delete;

  // Calling the guard again from inside its own block would deadlock: it aborts instead.
  void operator()(const std::function<void()>& block);
  void reset();
  bool hasRun() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> done_{false};
  std::atomic<std::thread::id> runner_{};
};

}  // namespace trakelle
