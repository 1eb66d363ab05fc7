#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace trakelle {

// The small set of threads every dispatch queue runs on. It keeps about one running
// thread per core, up to kSharedWidth for the shared pool; a thread that blocks in a
// dispatch wait (group wait, sync) says so through BlockingScope, and the pool starts
// another one if work would otherwise sit waiting, so waits never starve it. A thread
// beyond the width, once a blocked one is back, parks: it runs nothing, and stands in for
// the next thread that blocks, or retires after kParkedLifetime. Waits come in bursts (a
// busy log client makes the hub wait on it over and over), and starting a thread for each
// one cost a thread's creation, its first allocations and every per-thread cache it warms.
// The shared pool is immortal: the process may exit with work pending.
class WorkerPool {
 public:
  static WorkerPool& shared();
  // The client's work is a handful of serial queues handing on to one another: more
  // threads than that buy no speed, leave the game fewer cores, and each one that
  // allocates keeps an allocator arena of its own (a burst of events touched every one of
  // eight, 1 MB each).
  static constexpr std::size_t kSharedWidth = 4;

  explicit WorkerPool(std::size_t width);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  static constexpr std::chrono::seconds kParkedLifetime{5};

  void submit(std::function<void()> job);

  // Ends the pool for good, for a host that shuts the client down: waiting jobs are
  // dropped, so are jobs submitted later, and each thread ends once its job returns.
  // False when some thread was still busy at `deadline`.
  bool stop(std::chrono::steady_clock::time_point deadline);

  // How many threads the pool has started since it was made, and how many are parked now.
  std::size_t threadsStarted() const;
  std::size_t threadsParked() const;

  // Marks the calling thread, for its lifetime, as blocked in a wait. Only pool threads are
  // counted; on any other thread it does nothing.
  class BlockingScope {
   public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

   private:
    WorkerPool* pool_;
  };

 private:
  void workerLoop();
  void growIfNeededLocked();
  std::size_t runningLocked() const { return threads_ - blocked_ - parked_; }

  const std::size_t width_;
  mutable std::mutex mutex_;
  std::condition_variable workAvailable_;
  // Parked threads wait here for a call to stand in.
  std::condition_variable standInWanted_;
  std::condition_variable threadsGone_;
  bool stopping_ = false;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t blocked_ = 0;
  std::size_t parked_ = 0;
  // Calls to parked threads not yet taken up; a called thread counts as running already.
  std::size_t standInCalls_ = 0;
  std::size_t started_ = 0;
};

}  // namespace trakelle
