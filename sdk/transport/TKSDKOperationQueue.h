#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace trakelle {

class DispatchQueue;
class TKSDKOperation;

// A serial operation queue bound to a dispatch queue: it runs one item at a time, in the
// order added, on that dispatch queue, each started ahead of the dispatch queue's other
// waiting work. An operation holds the queue from start() until it
// reports finished, however long its asynchronous work takes, so nothing added after it
// starts before it has finished; a barrier block therefore runs only once everything added
// before it has finished. The owner keeps the queue alive: dropping it abandons whatever
// has not started yet.
class TKSDKOperationQueue : public std::enable_shared_from_this<TKSDKOperationQueue> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  static std::shared_ptr<TKSDKOperationQueue> create(std::string name, std::shared_ptr<DispatchQueue> underlyingQueue);

  TKSDKOperationQueue(Passkey, std::string name, std::shared_ptr<DispatchQueue> underlyingQueue);
  TKSDKOperationQueue(const TKSDKOperationQueue&) = delete;
  TKSDKOperationQueue& operator=(const TKSDKOperationQueue&) = delete;

  void addOperation(std::shared_ptr<TKSDKOperation> operation);
  void addBarrierBlock(std::function<void()> block);

  const std::string& name() const { return name_; }
  const std::shared_ptr<DispatchQueue>& underlyingQueue() const { return underlyingQueue_; }
  // Items added and not yet finished, the running one included.
  std::size_t operationCount() const;

 private:
  struct Item {
    std::shared_ptr<TKSDKOperation> operation;  // or, when null, a barrier block
    std::function<void()> block;
  };

  void enqueue(Item item);
  void startNextLocked();
  void run(Item item);
  void itemFinished();

  const std::string name_;
  const std::shared_ptr<DispatchQueue> underlyingQueue_;
  mutable std::mutex mutex_;
  std::deque<Item> waiting_;
  bool running_ = false;
};

}  // namespace trakelle
