#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace trakelle {

// The small set of threads every dispatch queue runs on. It keeps about one running
// thread per core, up to kSharedWidth for the shared pool; a thread that blocks in a
// dispatch wait (group wait, sync) says so through BlockingScope, and the pool starts
// another one if work would otherwise sit waiting, so waits never starve it. Threads
// beyond the width retire once idle. The shared pool is immortal: the process may exit
// with work pending.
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

  void submit(std::function<void()> job);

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
  std::size_t runningLocked() const { return threads_ - blocked_; }

  const std::size_t width_;
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t blocked_ = 0;
};

}  // namespace trakelle
