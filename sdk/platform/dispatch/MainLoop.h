#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace trakelle {

// The main thread's work list and its pump. Work posted here runs only on the thread that
// pumps it (Application::run or Application::drainMain); the first thread to pump becomes
// the main thread. Until one does, the process's initial thread counts as the main thread.
// Immortal, like the pool: work may be left pending at exit.
class MainLoop {
 public:
  static MainLoop& shared();

  void post(std::function<void()> work);

  // Runs pending work on the calling thread until none is left, work posted meanwhile
  // included. Returns how many items ran.
  std::size_t drain();
  // Drains, then blocks until more work arrives, until stop() is called or `shouldStop`
  // (polled after every drain) returns true. A stop() that arrives before run() makes the
  // next run() return after its first drain.
  void run(const std::function<bool()>& shouldStop);
  void stop();

  // Makes the calling thread the main thread if no thread is yet; answers whether it is
  // the main thread now. Never aborts, unlike a pump on the wrong thread.
  bool tryClaim();
  // Drains when the calling thread is (or now becomes) the main thread; 0 otherwise.
  std::size_t drainIfMain();

  bool isMainThread() const;
  // Whether a thread has pumped the queue yet.
  bool isClaimed() const { return claimed_.load(std::memory_order_acquire); }

  // How far the queue has got: items posted and items taken so far. Equal counts mean
  // nothing waits; a `taken` that does not move while items wait means nobody pumps.
  struct Progress {
    std::uint64_t posted = 0;
    std::uint64_t taken = 0;
  };
  Progress progress() const;

 private:
  void claimCallingThread();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  bool stopRequested_ = false;
  Progress progress_;
  std::atomic<bool> claimed_{false};
  std::atomic<std::thread::id> mainThread_{};
};

}  // namespace trakelle
