#include "transport/TKSDKBuffer.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <limits>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/time/Clock.h"
#include "request/TKSDKEvent.h"
#include "common/TKSDKEventOptions.h"
#include "transport/TKSDKOperation.h"
#include "transport/TKSDKOperationQueue.h"

namespace trakelle {

namespace {

constexpr const char* kBufferQueueLabel = "tksdk-buffer-serial";
constexpr const char* kOperationQueueName = "add-element-with-execution-block";

bool contains(const TKSDKBuffer::Elements& elements, const TKSDKOperation* element) {
  return std::any_of(elements.begin(), elements.end(),
                     [element](const auto& candidate) { return candidate.get() == element; });
}

}  // namespace

std::shared_ptr<TKSDKBuffer> TKSDKBuffer::bufferWithExecutionBlockQueue(
    std::shared_ptr<DispatchQueue> executionBlockQueue, std::int64_t size) {
  return std::make_shared<TKSDKBuffer>(Passkey{}, std::move(executionBlockQueue), size);
}

TKSDKBuffer::TKSDKBuffer(Passkey, std::shared_ptr<DispatchQueue> executionBlockQueue, std::int64_t size)
    : bufferSize_(size),
      bufferQueue_(DispatchQueue::serial(kBufferQueueLabel)),
      operationQueue_(TKSDKOperationQueue::create(kOperationQueueName, std::move(executionBlockQueue))) {}

TKSDKBuffer::~TKSDKBuffer() { tklog("[HTTP] Dealloc. TKSDKBuffer\n"); }

std::uint64_t TKSDKBuffer::defaultRank(const TKSDKOperation& operation) {
  const auto& record = operation.userObject();
  return record ? record->options() & TKSDKEventMaskBufferPriority : 0;
}

void TKSDKBuffer::addElement(std::shared_ptr<TKSDKOperation> element) {
  if (!element) return;
  // Counted from the call: whoever asks next already sees it, though it is still on its way
  // to the buffer queue.
  elementCount_.fetch_add(1);
  bufferQueue_->async([self = shared_from_this(), element = std::move(element)]() mutable {
    self->addElementOnQueue(std::move(element));
  });
}

void TKSDKBuffer::flush() {
  bufferQueue_->async([self = shared_from_this()] { self->flushOnQueue(); });
}

void TKSDKBuffer::flushIfNeeded() {
  assertOnBufferQueue();
  if (!isFull()) return;
  if (isFlushing()) {
    doFlushWhenCompleted_.store(true);
    return;
  }
  flushOnQueue();
}

void TKSDKBuffer::pauseFlushes(double seconds) {
  bufferQueue_->async([self = shared_from_this(), seconds] {
    self->pausedUntil_ = Platform::clock()->uptime() + seconds;
    const std::uint64_t pause = ++self->pauseNumber_;
    self->bufferQueue_->asyncAfter(seconds, [weakSelf = self->weak_from_this(), pause] {
      auto self = weakSelf.lock();
      if (!self || self->pauseNumber_ != pause) return;
      self->pausedUntil_ = 0;
      self->flushIfNeeded();
    });
  });
}

void TKSDKBuffer::flushNow() {
  bufferQueue_->async([self = shared_from_this()] {
    self->pausedUntil_ = 0;
    ++self->pauseNumber_;
    self->flushIfNeeded();
  });
}

namespace {

// What the eviction line names, so that a lost event can be found in the log by its name
// and its cache file.
std::string droppedRequestKind(const TKSDKOperation& operation) {
  const auto& record = operation.userObject();
  if (!record) return "no record";
  if ((record->options() & TKSDKEventOptionLaunch) != 0) return "launch";
  if (const auto& body = record->parameters()) {
    const auto it = body->find("event");
    if (it != body->end() && it->second.isString()) return "event `" + *it->second.asString() + "`";
  }
  return "request";
}

std::string droppedRequestFile(const TKSDKOperation& operation) {
  const auto& record = operation.userObject();
  if (!record || !record->filePath()) return "none";
  return std::filesystem::path(*record->filePath()).filename().string();
}

}  // namespace

bool TKSDKBuffer::isPaused() const { return pausedUntil_ > 0 && Platform::clock()->uptime() < pausedUntil_; }

bool TKSDKBuffer::isFull() const { return pending_.size() >= static_cast<std::size_t>(kExecutingElementsSize); }

void TKSDKBuffer::assertOnBufferQueue() const {
  if (!bufferQueue_->isCurrent()) tklog("[HTTP] Wrong dispatch_queue_t!\n");
}

void TKSDKBuffer::addElementOnQueue(std::shared_ptr<TKSDKOperation> element) {
  evictForRoom();

  rememberArrival(*element, nextArrival_++);
  pending_.push_back(element);
  if (auto debug = lockedDebugDelegate()) debug->didAddElement(element);

  if (auto delegate = lockedDelegate()) delegate->willReorderBuffer(*this, pending_);
  forgetArrivalsNotPending();

  if (autoFlush_.load()) flushIfNeeded();
}

// The delegate keeps the most important request at the head, so the head is the worst
// choice to drop: a first launch would make room for an ordinary event. What goes is the
// oldest of the least important waiting requests.
void TKSDKBuffer::evictForRoom() {
  // A capacity of 0 or less never drops.
  if (bufferSize_ <= 0 || pending_.size() < static_cast<std::uint64_t>(bufferSize_)) return;

  const auto rank = rankFunction();
  auto victim = pending_.end();
  std::uint64_t victimRank = 0;
  std::uint64_t victimArrival = 0;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const std::uint64_t itsRank = rank(**it);
    const auto known = arrivals_.find(it->get());
    // Something the delegate put in on its own counts as the newest.
    const std::uint64_t itsArrival =
        known != arrivals_.end() ? known->second : std::numeric_limits<std::uint64_t>::max();
    if (victim == pending_.end() || itsRank < victimRank || (itsRank == victimRank && itsArrival < victimArrival)) {
      victim = it;
      victimRank = itsRank;
      victimArrival = itsArrival;
    }
  }

  const std::shared_ptr<TKSDKOperation> evicted = *victim;
  // Said for every request dropped, a replayed one (which has no caller to tell) included:
  // the log is the only trace of it.
  tklog("[HTTP] Buffer full (%lld waiting): dropped request %@ (%@, file %@)", static_cast<long long>(bufferSize_),
        evicted->operationId(), droppedRequestKind(*evicted), droppedRequestFile(*evicted));
  elementCount_.fetch_sub(1);
  if (auto delegate = lockedDelegate()) delegate->didRemoveElement(evicted, *this);
  if (auto debug = lockedDebugDelegate()) debug->didRemoveElement(evicted);
  // The callbacks may have reordered the list: find the element again.
  const auto where = std::find(pending_.begin(), pending_.end(), evicted);
  if (where != pending_.end()) pending_.erase(where);
  arrivals_.erase(evicted.get());
}

void TKSDKBuffer::flushOnQueue() {
  assertOnBufferQueue();
  // The pause's own timer takes the head when it ends.
  if (isPaused()) return;
  if (isFlushing()) {
    doFlushWhenCompleted_.store(true);
    return;
  }

  const auto taken = std::min(static_cast<std::size_t>(kExecutingElementsSize), pending_.size());
  executing_.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));

  // The completion step answers for exactly the operations of this flush, even if the
  // delegate settles it late, after another flush has begun.
  Elements flushed = executing_;
  for (const auto& element : flushed) {
    if (auto debug = lockedDebugDelegate()) debug->didLockElement(element);
    if (auto delegate = lockedDelegate()) delegate->didLockElement(*element);
    operationQueue_->addOperation(element);
  }
  // Weak: a buffer dropped mid-flush has nobody left to settle the flush with, and the
  // request it ran is still in the cache for the next launch.
  operationQueue_->addBarrierBlock([weakSelf = weak_from_this(), flushed = std::move(flushed)] {
    if (auto self = weakSelf.lock()) self->didFinishOperations(flushed);
  });
}

void TKSDKBuffer::didFinishOperations(const Elements& flushed) {
  std::vector<std::int64_t> statusCodes;
  statusCodes.reserve(flushed.size());
  for (const auto& element : flushed) statusCodes.push_back(element->statusCode());

  auto delegate = lockedDelegate();
  if (!delegate) return;

  // The first of the two answers counts; a second call of either does nothing.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto commit = [self = shared_from_this(), settled, flushed] {
    if (settled->exchange(true)) return;
    // The commit starts the next request: an idle buffer queue is run by the thread that
    // settled the flush, rather than by another thread woken for it.
    self->bufferQueue_->asyncOrRunHere([self, flushed] { self->commitOnQueue(flushed); });
  };
  auto rollback = [self = shared_from_this(), settled, flushed] {
    if (settled->exchange(true)) return;
    self->bufferQueue_->async([self, flushed] { self->rollbackOnQueue(flushed); });
  };
  delegate->didFlushWithStatusCodes(std::move(statusCodes), std::move(commit), std::move(rollback));
}

void TKSDKBuffer::commitOnQueue(const Elements& flushed) {
  assertOnBufferQueue();
  for (const auto& element : flushed) {
    if (!contains(executing_, element.get())) continue;
    elementCount_.fetch_sub(1);
    if (auto delegate = lockedDelegate()) delegate->didRemoveElement(element, *this);
    if (auto debug = lockedDebugDelegate()) debug->didRemoveElement(element);
  }
  releaseExecuting(flushed);

  if (autoFlush_.load() || doFlushWhenCompleted_.load()) {
    flushIfNeeded();
    doFlushWhenCompleted_.store(false);
  }
}

void TKSDKBuffer::rollbackOnQueue(const Elements& flushed) {
  assertOnBufferQueue();
  // Walking backwards while inserting at the head puts the copies back in the order
  // they ran, in front of everything that arrived meanwhile.
  for (auto it = flushed.rbegin(); it != flushed.rend(); ++it) {
    const auto& original = *it;
    if (!contains(executing_, original.get())) continue;
    auto copy = original->copy();
    const auto arrival = arrivals_.find(original.get());
    rememberArrival(*copy, arrival != arrivals_.end() ? arrival->second : nextArrival_++);
    pending_.insert(pending_.begin(), copy);
    if (auto debug = lockedDebugDelegate()) debug->didAddElement(copy);
  }
  releaseExecuting(flushed);
  doFlushWhenCompleted_.store(false);
}

void TKSDKBuffer::releaseExecuting(const Elements& flushed) {
  for (const auto& element : flushed) {
    const auto where = std::find(executing_.begin(), executing_.end(), element);
    if (where == executing_.end()) continue;
    executing_.erase(where);
    arrivals_.erase(element.get());
  }
}

void TKSDKBuffer::rememberArrival(const TKSDKOperation& element, std::uint64_t sequence) {
  arrivals_[&element] = sequence;
}

void TKSDKBuffer::forgetArrivalsNotPending() {
  // Only needed when the delegate took elements out of the list itself.
  if (arrivals_.size() <= pending_.size() + executing_.size()) return;
  std::erase_if(arrivals_, [this](const auto& entry) {
    return !contains(pending_, entry.first) && !contains(executing_, entry.first);
  });
}

std::shared_ptr<TKSDKBufferProtocol> TKSDKBuffer::lockedDelegate() const {
  std::lock_guard guard(collaboratorsMutex_);
  return delegate_.lock();
}

std::shared_ptr<TKSDKDebugBufferProtocol> TKSDKBuffer::lockedDebugDelegate() const {
  std::lock_guard guard(collaboratorsMutex_);
  return debugDelegate_.lock();
}

TKSDKBuffer::RankFunction TKSDKBuffer::rankFunction() const {
  std::lock_guard guard(collaboratorsMutex_);
  return rank_ ? rank_ : RankFunction(&TKSDKBuffer::defaultRank);
}

std::weak_ptr<TKSDKBufferProtocol> TKSDKBuffer::delegate() const {
  std::lock_guard guard(collaboratorsMutex_);
  return delegate_;
}

void TKSDKBuffer::setDelegate(std::weak_ptr<TKSDKBufferProtocol> delegate) {
  std::lock_guard guard(collaboratorsMutex_);
  delegate_ = std::move(delegate);
}

std::weak_ptr<TKSDKDebugBufferProtocol> TKSDKBuffer::debugDelegate() const {
  std::lock_guard guard(collaboratorsMutex_);
  return debugDelegate_;
}

void TKSDKBuffer::setDebugDelegate(std::weak_ptr<TKSDKDebugBufferProtocol> debugDelegate) {
  std::lock_guard guard(collaboratorsMutex_);
  debugDelegate_ = std::move(debugDelegate);
}

void TKSDKBuffer::setRankFunction(RankFunction rank) {
  std::lock_guard guard(collaboratorsMutex_);
  rank_ = std::move(rank);
}

}  // namespace trakelle
