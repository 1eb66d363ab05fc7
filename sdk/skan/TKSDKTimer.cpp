/*
 * Runs a block on a queue at an interval by wrapping a dispatch timer that is replaced on every
 * start. The factory checks the interval, resume() makes and starts a source, and suspend() and
 * cancel() drop it. A mutex guards the source and both flags, so these calls may come from
 * different threads.
 */
#include "skan/TKSDKTimer.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/dispatch/DispatchTimer.h"

namespace trakelle {

std::shared_ptr<TKSDKTimer> TKSDKTimer::timerWithBlock(std::function<void()> block,
                                                       std::shared_ptr<DispatchQueue> queue, double intervalTime,
                                                       std::string name) {
  // Written as a negated >= so that NaN, which fails every comparison, is refused too: 3.9 and NaN
  // give null, 4 passes.
  if (!(intervalTime >= kMinimumInterval)) {
    tklog("[SKAN Timer] SKAN TIMER EXCEPTION. No timer will be initialized\n");
    return nullptr;
  }
  auto timer =
      std::make_shared<TKSDKTimer>(Passkey{}, std::move(block), std::move(queue), intervalTime, std::move(name));
  tklog("[SKAN Timer] %@ ready to fire every %.1f seconds\n", timer->name(), intervalTime);
  return timer;
}

// Public so that make_shared can reach it, yet the private Passkey keeps construction inside
// timerWithBlock and its interval check.
TKSDKTimer::TKSDKTimer(Passkey, std::function<void()> block, std::shared_ptr<DispatchQueue> queue, double intervalTime,
                       std::string name)
    : block_(std::move(block)), queue_(std::move(queue)), interval_(intervalTime), _name(std::move(name)) {}

TKSDKTimer::~TKSDKTimer() {
  if (source_) source_->cancel();
  tklog("[SKAN Timer] %@ dealloc\n", _name);
}

TKSDKTimer& TKSDKTimer::resume() {
  std::lock_guard lock(mutex_);
  // A cancelled timer also ends here, so cancel() is final and resume() cannot revive it.
  if (!_suspended || cancelled_) {
    tklog("[SKAN Timer] %@ is already started\n", _name);
    return *this;
  }
  tklog("[SKAN Timer] %@ starting\n", _name);
  // The dispatch timer arms once; each resume gets a fresh one, a full interval away.
  source_ = DispatchTimer::make(queue_, interval_, block_);
  source_->resume();
  _suspended = false;
  return *this;
}

void TKSDKTimer::suspend() {
  std::lock_guard lock(mutex_);
  if (_suspended || cancelled_) {
    tklog("[SKAN Timer] %@ is already suspended\n", _name);
    return;
  }
  tklog("[SKAN Timer] %@ suspended\n", _name);
  if (source_) source_->cancel();
  source_.reset();
  _suspended = true;
}

void TKSDKTimer::cancel() {
  std::lock_guard lock(mutex_);
  // Set for good. Unlike suspend(), this has no early return, so repeating it is harmless.
  cancelled_ = true;
  if (source_) source_->cancel();
  source_.reset();
  _suspended = true;
}

bool TKSDKTimer::isSuspended() const {
  std::lock_guard lock(mutex_);
  return _suspended;
}

bool TKSDKTimer::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace trakelle
