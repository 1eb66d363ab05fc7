#include "platform/dispatch/WorkerPool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/Immortal.h"

namespace trakelle {
namespace {

// The pool the current thread belongs to, if any.
thread_local WorkerPool* tlsPool = nullptr;
// Whether the current thread is a worker in the middle of a job.
thread_local bool tlsRunningJob = false;

}  // namespace

WorkerPool& WorkerPool::shared() {
  static Immortal<WorkerPool> instance(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kSharedWidth));
  return *instance;
}

WorkerPool::WorkerPool(std::size_t width) : width_(std::max<std::size_t>(1, width)) {}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // what it owns is released outside the lock
    return;
  }
  jobs_.push_back(std::move(job));
  // A job that hands on work (the next step of a chain of queues) and leaves nothing else
  // waiting: its own thread takes the work as soon as the job returns, or any worker that
  // frees up first. Waking a sleeper for it would cost a wake-up and a switch per hop for
  // no gain. Should the job block instead, it says so (BlockingScope), which wakes one.
  if (tlsPool == this && tlsRunningJob && jobs_.size() == 1) return;
  growIfNeededLocked();
}

// Wakes a sleeping thread for the new work, and when the sleepers can't cover the backlog
// and fewer than `width_` threads are actually running, calls a parked thread in or starts
// one more.
void WorkerPool::growIfNeededLocked() {
  if (jobs_.empty() || stopping_) return;
  if (idle_ > 0) workAvailable_.notify_one();
  if (jobs_.size() <= idle_ || runningLocked() >= width_) return;
  if (parked_ > 0) {
    --parked_;
    ++standInCalls_;
    standInWanted_.notify_one();
    return;
  }
  try {
    std::thread([this] { workerLoop(); }).detach();
    ++threads_;
    ++started_;
  } catch (const std::system_error&) {
    if (runningLocked() == 0) {
      std::fputs("trakelle: cannot start a dispatch worker thread\n", stderr);
      std::abort();
    }
    // Otherwise the running threads get to the work later.
  }
}

bool WorkerPool::stop(std::chrono::steady_clock::time_point deadline) {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock: they may own anything
  std::unique_lock lock(mutex_);
  stopping_ = true;
  dropped.swap(jobs_);
  workAvailable_.notify_all();
  standInWanted_.notify_all();
  // A worker that runs this very call is not waited for: it ends once the call returns.
  const std::size_t self = tlsPool == this ? 1 : 0;
  const bool ended = threadsGone_.wait_until(lock, deadline, [&] { return threads_ <= self; });
  lock.unlock();
  return ended;
}

std::size_t WorkerPool::threadsStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::size_t WorkerPool::threadsParked() const {
  std::lock_guard lock(mutex_);
  return parked_;
}

void WorkerPool::workerLoop() {
  tlsPool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) {
      --threads_;
      threadsGone_.notify_all();
      return;
    }
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      tlsRunningJob = true;
      job();
      job = nullptr;  // whatever the job owned is released outside the lock
      tlsRunningJob = false;
      lock.lock();
      continue;
    }
    // Threads started while others were blocked are surplus once those wake up again.
    if (runningLocked() > width_) {
      ++parked_;
      if (!standInWanted_.wait_for(lock, kParkedLifetime, [this] { return standInCalls_ > 0 || stopping_; }) ||
          standInCalls_ == 0) {
        --parked_;
        --threads_;
        threadsGone_.notify_all();
        return;
      }
      --standInCalls_;  // the caller counted this thread as running again
      continue;
    }
    ++idle_;
    workAvailable_.wait(lock);
    --idle_;
  }
}

WorkerPool::BlockingScope::BlockingScope() : pool_(tlsPool) {
  if (!pool_) return;
  std::lock_guard lock(pool_->mutex_);
  ++pool_->blocked_;
  pool_->growIfNeededLocked();
}

WorkerPool::BlockingScope::~BlockingScope() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mutex_);
  --pool_->blocked_;
  // A thread started to stand in for this one may be asleep now: let it park.
  if (pool_->runningLocked() > pool_->width_ && pool_->idle_ > 0) pool_->workAvailable_.notify_one();
}

}  // namespace trakelle
