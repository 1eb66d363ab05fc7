#include "platform/time/SystemClock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/Immortal.h"

namespace trakelle {
namespace {

using Steady = std::chrono::steady_clock;

double secondsOf(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Deadlines far beyond any process lifetime (or not numbers at all) are clamped, so the
// conversion to the steady clock's integer ticks can't overflow.
Steady::time_point timePointOf(double uptimeSeconds) {
  constexpr double kYear = 365.0 * 24 * 3600;
  const double limit = secondsOf(Steady::now().time_since_epoch()) + 100 * kYear;
  if (std::isnan(uptimeSeconds) || uptimeSeconds > limit) uptimeSeconds = limit;
  if (uptimeSeconds < 0) uptimeSeconds = 0;
  return Steady::time_point(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(uptimeSeconds)));
}

// The one thread that fires every SystemClock entry. It starts with the first entry and
// lives as long as the process.
class Scheduler {
 public:
  std::uint64_t schedule(double deadline, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    startLocked();
    const std::uint64_t token = nextToken_++;
    const auto inserted = entries_.emplace(Key{timePointOf(deadline), token}, std::move(fire)).first;
    deadlineByToken_.emplace(token, timePointOf(deadline));
    // Only an entry due before the thread's planned wake-up needs it awake sooner. Every
    // request arms a time-out much later than the last one's (cancelled since), and the
    // thread wakes once at that old time anyway, so most entries cost no wake-up.
    if (inserted->first.first < plannedWake_) wake_.notify_one();
    return token;
  }

  void cancel(std::uint64_t token) {
    std::function<void()> dropped;  // destroyed outside the lock: it may own anything
    std::lock_guard lock(mutex_);
    const auto found = deadlineByToken_.find(token);
    if (found == deadlineByToken_.end()) return;
    const auto entry = entries_.find(Key{found->second, token});
    dropped = std::move(entry->second);
    entries_.erase(entry);
    deadlineByToken_.erase(found);
  }

  // Ends the thread (entries still armed never fire); false when it did not end by the
  // deadline.
  bool stop(Steady::time_point deadline) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    if (!started_) return true;
    wake_.notify_all();
    return ended_.wait_until(lock, deadline, [this] { return !running_; });
  }

 private:
  using Key = std::pair<Steady::time_point, std::uint64_t>;

  void startLocked() {
    if (started_ || stopping_) return;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      std::fputs("trakelle: cannot start the clock's scheduler thread\n", stderr);
      std::abort();
    }
    started_ = true;
    running_ = true;
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) {
        running_ = false;
        ended_.notify_all();
        return;
      }
      if (entries_.empty()) {
        plannedWake_ = Steady::time_point::max();
        wake_.wait(lock);
        plannedWake_ = Steady::time_point::min();
        continue;
      }
      const Steady::time_point due = entries_.begin()->first.first;
      if (Steady::now() < due) {
        plannedWake_ = due;
        wake_.wait_until(lock, due);
        plannedWake_ = Steady::time_point::min();
        continue;
      }
      auto node = entries_.extract(entries_.begin());
      deadlineByToken_.erase(node.key().second);
      lock.unlock();
      node.mapped()();
      node.mapped() = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  bool started_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::uint64_t nextToken_ = 1;
  std::map<Key, std::function<void()>> entries_;
  std::map<std::uint64_t, Steady::time_point> deadlineByToken_;
  // When the thread wakes next by itself; min() while it is awake, since it looks at the
  // entries again before it sleeps.
  Steady::time_point plannedWake_ = Steady::time_point::min();
};

Scheduler& scheduler() {
  static Immortal<Scheduler> instance;
  return *instance;
}

}  // namespace

double SystemClock::now() const { return secondsOf(std::chrono::system_clock::now().time_since_epoch()); }

double SystemClock::uptime() const { return secondsOf(Steady::now().time_since_epoch()); }

std::uint64_t SystemClock::schedule(double deadlineUptime, std::function<void()> fire) {
  return scheduler().schedule(deadlineUptime, std::move(fire));
}

void SystemClock::cancel(std::uint64_t token) { scheduler().cancel(token); }

bool SystemClock::stopScheduler(double timeoutSeconds) {
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                            std::chrono::duration<double>(std::clamp(timeoutSeconds, 0.0, 3600.0)));
  return scheduler().stop(deadline);
}

}  // namespace trakelle
