/*
 * Turns clock deadlines into handler runs on a queue. resume() arms the first deadline; the clock
 * then calls fired(), which enqueues the handler and arms the next, so at most one deadline is
 * outstanding and token_ names it. The clock callback and the queued work both hold weak
 * references, and mutex_ guards the arming state.
 */
#include "platform/dispatch/DispatchTimer.h"

#include <utility>

#include "platform/time/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Platform.h"

namespace trakelle {

std::shared_ptr<DispatchTimer> DispatchTimer::make(std::shared_ptr<DispatchQueue> queue, double intervalSeconds,
                                                   std::function<void()> handler,
                                                   std::optional<double> initialDelaySeconds) {
  if (!queue) queue = DispatchQueue::global();
  return std::make_shared<DispatchTimer>(Passkey(), std::move(queue), intervalSeconds, std::move(handler),
                                         initialDelaySeconds.value_or(intervalSeconds));
}

DispatchTimer::DispatchTimer(Passkey, std::shared_ptr<DispatchQueue> queue, double intervalSeconds,
                             std::function<void()> handler, double initialDelaySeconds)
    : queue_(std::move(queue)),
      interval_(intervalSeconds),
      handler_(std::move(handler)),
      initialDelay_(initialDelaySeconds) {}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::resume() {
  std::lock_guard lock(mutex_);
  if (resumed_ || isCancelled()) return;
  resumed_ = true;
  clock_ = Platform::clock();
  const double start = clock_->uptime();
  if (initialDelay_ > 0) {
    armLocked(start + initialDelay_);
    return;
  }
  enqueueHandlerLocked();
  if (interval_ > 0) armLocked(start + interval_);
}

// The flag goes up before the lock is taken, so handlers already queued see it without waiting. A
// fired() that holds the lock may still arm one more deadline; cancel() then gets the lock and
// withdraws that token.
void DispatchTimer::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  if (token_ != 0) clock_->cancel(token_);
  token_ = 0;
}

void DispatchTimer::fired(double deadline) {
  std::lock_guard lock(mutex_);
  token_ = 0;
  if (isCancelled()) return;
  enqueueHandlerLocked();
  // Counting from the deadline, not from now, keeps lateness from adding up: with an interval of
  // 10, a fire due at 20 but handled at 20.4 arms 30.
  if (interval_ > 0) armLocked(deadline + interval_);
}

void DispatchTimer::enqueueHandlerLocked() {
  queue_->async([weak = weak_from_this()] {
    const std::shared_ptr<DispatchTimer> timer = weak.lock();
    if (timer && !timer->isCancelled() && timer->handler_) timer->handler_();
  });
}

void DispatchTimer::armLocked(double deadline) {
  token_ = clock_->schedule(deadline, [weak = weak_from_this(), deadline] {
    if (const std::shared_ptr<DispatchTimer> timer = weak.lock()) timer->fired(deadline);
  });
}

}  // namespace trakelle
