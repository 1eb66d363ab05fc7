#include "transport/TKSDKOperation.h"

#include <cstdio>
#include <random>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "platform/time/Clock.h"
#include "platform/base/Platform.h"
#include "platform/data/Value.h"
#include "request/TKSDKEvent.h"

namespace trakelle {

namespace {

// Ids only need to be unique within the buffer, not unguessable.
std::string newUUIDString() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t high = random();
  const std::uint64_t low = random();
  // Version 4, variant 1, as the platform's UUIDs.
  const auto version = (high & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;
  const auto variant = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX",
                static_cast<unsigned>(version >> 32), static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF), static_cast<unsigned>(variant >> 48),
                static_cast<unsigned long long>(variant & 0xFFFFFFFFFFFFull));
  return text;
}

}  // namespace

std::shared_ptr<TKSDKOperation> TKSDKOperation::create(std::optional<std::string> operationId,
                                                       UserObject userObject,
                                                       ExecutionBlock executionBlock) {
  return std::make_shared<TKSDKOperation>(Passkey{}, operationId ? std::move(*operationId) : newUUIDString(),
                                          std::move(userObject), std::move(executionBlock));
}

TKSDKOperation::TKSDKOperation(Passkey, std::string operationId, UserObject userObject,
                               ExecutionBlock executionBlock)
    : operationId_(std::move(operationId)),
      userObject_(std::move(userObject)),
      executionBlock_(std::move(executionBlock)) {}

TKSDKOperation::~TKSDKOperation() {
  if (finished_) {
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
    startTime_ = Platform::clock()->now();
    if (cancelled_) {
      outcome = Outcome::cancelled;
    } else if (!finished_ && !executing_ && executionBlock_) {
      executing_ = true;
      outcome = Outcome::run;
    }
  }
  // Finishing happens outside the lock, like every finish, so a continuation never runs
  // while it is held.
  switch (outcome) {
    case Outcome::run: executionBlock_(shared_from_this()); break;
    case Outcome::cancelled: finishWithStatusCode(kStatusCancelled); break;
    case Outcome::notStartable: finishWithStatusCode(kStatusNotStartable); break;
  }
}

void TKSDKOperation::cancel() {
  std::lock_guard guard(lock_);
  if (cancelled_) return;
  cancelled_ = true;
  if (executing_) executing_ = false;
}

void TKSDKOperation::finishWithStatusCode(std::int64_t statusCode) {
  std::function<void()> continuation;
  {
    std::lock_guard guard(lock_);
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
  const bool becameFinished = finished && !finished_;
  finished_ = finished;
  if (!becameFinished) return {};
  return std::exchange(finishedContinuation_, {});
}

void TKSDKOperation::whenFinished(std::function<void()> continuation) {
  {
    std::lock_guard guard(lock_);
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
