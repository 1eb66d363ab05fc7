#include "transport/TKSDKOperationQueue.h"

#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "transport/TKSDKOperation.h"

namespace trakelle {

std::shared_ptr<TKSDKOperationQueue> TKSDKOperationQueue::create(std::string name,
                                                                 std::shared_ptr<DispatchQueue> underlyingQueue) {
  return std::make_shared<TKSDKOperationQueue>(Passkey{}, std::move(name), std::move(underlyingQueue));
}

TKSDKOperationQueue::TKSDKOperationQueue(Passkey, std::string name, std::shared_ptr<DispatchQueue> underlyingQueue)
    : name_(std::move(name)), underlyingQueue_(std::move(underlyingQueue)) {}

void TKSDKOperationQueue::addOperation(std::shared_ptr<TKSDKOperation> operation) {
  if (!operation) return;
  enqueue(Item{std::move(operation), {}});
}

void TKSDKOperationQueue::addBarrierBlock(std::function<void()> block) { enqueue(Item{nullptr, std::move(block)}); }

std::size_t TKSDKOperationQueue::operationCount() const {
  std::lock_guard guard(mutex_);
  return waiting_.size() + (running_ ? 1 : 0);
}

void TKSDKOperationQueue::enqueue(Item item) {
  std::lock_guard guard(mutex_);
  waiting_.push_back(std::move(item));
  startNextLocked();
}

void TKSDKOperationQueue::startNextLocked() {
  if (running_ || waiting_.empty()) return;
  running_ = true;
  Item next = std::move(waiting_.front());
  waiting_.pop_front();
  // The item holds the queue alive while it runs, as pending work holds a dispatch queue.
  // It goes ahead of the work already waiting there: what it starts (a request going out,
  // the settling of one that came back) is what everything behind it waits for.
  underlyingQueue_->asyncAhead(
      [self = shared_from_this(), next = std::move(next)]() mutable { self->run(std::move(next)); });
}

void TKSDKOperationQueue::run(Item item) {
  if (!item.operation) {
    if (item.block) item.block();
    itemFinished();
    return;
  }
  item.operation->start();
  // Registered after start() on purpose: an operation that finished inside start() (or
  // was finished before it got here) runs the continuation at once. Weak, so that work
  // which never finishes cannot keep its queue, and what waits in it, alive for good.
  item.operation->whenFinished([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->itemFinished();
  });
}

void TKSDKOperationQueue::itemFinished() {
  std::lock_guard guard(mutex_);
  running_ = false;
  startNextLocked();
}

}  // namespace trakelle
