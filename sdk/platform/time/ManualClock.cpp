/*
 * Keeps time as two plain numbers and runs scheduled callbacks from advance(). entries_ orders
 * them by deadline and token, while deadlineByToken_ lets cancel() rebuild that key from a token
 * alone. Both maps change together under mutex_, which is released while a callback runs.
 */
#include "platform/time/ManualClock.h"

namespace trakelle {

ManualClock::ManualClock(double now, double uptime) : now_(now), uptime_(uptime) {}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

double ManualClock::uptime() const {
  std::lock_guard lock(mutex_);
  return uptime_;
}

std::uint64_t ManualClock::schedule(double deadlineUptime, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  const std::uint64_t token = nextToken_++;
  entries_.emplace(Key{deadlineUptime, token}, std::move(fire));
  deadlineByToken_.emplace(token, deadlineUptime);
  pendingChanged_.notify_all();
  return token;
}

void ManualClock::cancel(std::uint64_t token) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own anything
  std::lock_guard lock(mutex_);
  const auto found = deadlineByToken_.find(token);
  if (found == deadlineByToken_.end()) return;
  // Always found, because no token is in one map without the other while the lock is held.
  const auto entry = entries_.find(Key{found->second, token});
  dropped = std::move(entry->second);
  entries_.erase(entry);
  deadlineByToken_.erase(found);
}

void ManualClock::advance(double seconds) {
  std::unique_lock lock(mutex_);
  now_ += seconds;
  uptime_ += seconds;
  // One entry at a time, re-reading the table each round, so entries scheduled or cancelled
  // by a firing entry are honoured.
  while (!entries_.empty() && entries_.begin()->first.first <= uptime_) {
    // Taken out before unlocking, so a callback that cancels its own token finds nothing. From
    // uptime 1000, advance(5) runs an entry due at 1003 with uptime() already 1005; if it
    // schedules one for 1004, that runs too.
    auto node = entries_.extract(entries_.begin());
    deadlineByToken_.erase(node.key().second);
    lock.unlock();
    node.mapped()();
    // Destroys the captures while unlocked, since their destructors may call back into this clock.
    node.mapped() = nullptr;
    lock.lock();
  }
}

void ManualClock::setNow(double secondsSince1970) {
  std::lock_guard lock(mutex_);
  now_ = secondsSince1970;
}

std::size_t ManualClock::pendingCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ManualClock::waitForPending(std::size_t atLeast) const {
  std::unique_lock lock(mutex_);
  pendingChanged_.wait(lock, [&] { return entries_.size() >= atLeast; });
}

}  // namespace trakelle
