#include "transport/TKSDKOperation.h"

#include <cstdio>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "platform/time/Clock.h"
#include "platform/base/Platform.h"
#include "platform/data/Uuid.h"
#include "platform/data/Value.h"
#include "request/TKSDKEvent.h"

namespace trakelle {

std::shared_ptr<TKSDKOperation> TKSDKOperation::create(std::optional<std::string> operationId, UserObject userObject,
                                                       ExecutionBlock executionBlock) {
  return std::make_shared<TKSDKOperation>(Passkey{}, operationId ? std::move(*operationId) : randomUuidString(),
                                          std::move(userObject), std::move(executionBlock));
}

TKSDKOperation::TKSDKOperation(Passkey, std::string operationId, UserObject userObject, ExecutionBlock executionBlock)
    : operationId_(std::move(operationId)),
      userObject_(std::move(userObject)),
      executionBlock_(std::move(executionBlock)) {}

TKSDKOperation::~TKSDKOperation() {
  if (finished_) {
    if (TKSDKLog::nobodyListens(TKSDKLogFlag::Ordinary)) return;  // spares the clock and the number's text
    const double elapsed = Platform::clock()->now() - startTime_;
    tklog("[HTTP] Dealloc. Time elapsed for: `%@` - %@\n", operationId_, shortestDoubleText(elapsed));
  } else {
    tklog("[HTTP] Dealloc. CANCELLED: `%@`\n", operationId_);
  }
}

std::shared_ptr<TKSDKOperation> TKSDKOperation::copy() const {
  UserObject record = userObject_ ? std::make_shared<TKSDKEvent>(userObject_->copy()) : nullptr;
  return std::make_shared<TKSDKOperation>(Passkey{}, operationId_, std::move(record), executionBlock_);
}

void TKSDKOperation::start() {
  tklog("[HTTP] Operation start: `%@`\n", operationId_);
  enum class Outcome { run, cancelled, notStartable };
  Outcome outcome = Outcome::notStartable;
  {
    std::lock_guard guard(lock_);
    // Taken before the outcome is known, so an operation that ends as cancelled or not startable
    // has a start time too.
    startTime_ = Platform::clock()->now();
    if (cancelled_) {
      outcome = Outcome::cancelled;
    } else if (!finished_ && !executing_ && executionBlock_) {
      // Set under the same lock as the check, so two threads calling start() cannot both choose to
      // run the block.
      executing_ = true;
      outcome = Outcome::run;
    }
  }
  // Finishing happens outside the lock, like every finish, so a continuation never runs
  // while it is held.
  switch (outcome) {
    // The block may return long before the work is done; executing_ stays true until
    // finishWithStatusCode() or cancel() clears it.
    case Outcome::run: executionBlock_(shared_from_this()); break;
    case Outcome::cancelled: finishWithStatusCode(kStatusCancelled); break;
    case Outcome::notStartable: finishWithStatusCode(kStatusNotStartable); break;
  }
}

void TKSDKOperation::cancel() {
  std::lock_guard guard(lock_);
  if (cancelled_) return;
  cancelled_ = true;
  // finished_ is left alone, so a stored continuation keeps waiting for the running work to report
  // its end.
  if (executing_) executing_ = false;
}

void TKSDKOperation::finishWithStatusCode(std::int64_t statusCode) {
  std::function<void()> continuation;
  {
    std::lock_guard guard(lock_);
    // Stored before the continuation runs, so that it can read the final code. A second finish
    // replaces the code but gets no continuation.
    statusCode_ = statusCode;
    continuation = setFinishedLocked(true);
    executing_ = false;
  }
  if (continuation) continuation();
}

bool TKSDKOperation::isExecuting() const {
  std::lock_guard guard(lock_);
  return executing_;
}

bool TKSDKOperation::isFinished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

bool TKSDKOperation::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

void TKSDKOperation::setExecuting(bool executing) {
  std::lock_guard guard(lock_);
  executing_ = executing;
}

void TKSDKOperation::setFinished(bool finished) {
  std::function<void()> continuation;
  {
    std::lock_guard guard(lock_);
    continuation = setFinishedLocked(finished);
  }
  if (continuation) continuation();
}

void TKSDKOperation::setCancelled(bool cancelled) {
  std::lock_guard guard(lock_);
  cancelled_ = cancelled;
}

std::function<void()> TKSDKOperation::setFinishedLocked(bool finished) {
  // Only the step from false to true counts: of two setFinished(true) calls in a row, the first
  // gets the continuation and the second an empty function.
  const bool becameFinished = finished && !finished_;
  finished_ = finished;
  if (!becameFinished) return {};
  return std::exchange(finishedContinuation_, {});
}

void TKSDKOperation::whenFinished(std::function<void()> continuation) {
  {
    std::lock_guard guard(lock_);
    // Checked and stored under one lock; otherwise the operation could finish in between and the
    // continuation would never run. A later call replaces a continuation still waiting.
    if (!finished_) {
      finishedContinuation_ = std::move(continuation);
      return;
    }
  }
  if (continuation) continuation();
}

std::int64_t TKSDKOperation::statusCode() const {
  std::lock_guard guard(lock_);
  return statusCode_;
}

double TKSDKOperation::startTime() const {
  std::lock_guard guard(lock_);
  return startTime_;
}

}  // namespace trakelle
