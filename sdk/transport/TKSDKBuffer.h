#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "transport/TKSDKBufferProtocol.h"
#include "transport/TKSDKDebugBufferProtocol.h"

namespace trakelle {

class DispatchQueue;
class TKSDKOperation;
class TKSDKOperationQueue;

// The single-file pipe in front of the HTTP client. It keeps a bounded list of waiting
// operations that its delegate reorders after every addition, takes them off the head one
// at a time, runs each on the execution-block queue until it has finished, and then lets
// the delegate commit (forget) or roll back (put copies back at the head) what it ran.
//
// Both lists change only on the buffer's own serial queue, "tksdk-buffer-serial". The
// list accessors and the state readers that look at the lists are only safe there.
class TKSDKBuffer : public std::enable_shared_from_this<TKSDKBuffer> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  using Elements = TKSDKBufferProtocol::Elements;
  // How much a waiting operation matters; when the buffer is full, the oldest of the
  // lowest-ranked ones makes room.
  using RankFunction = std::function<std::uint64_t(const TKSDKOperation&)>;

  // The capacity an app gets unless its Info.plist sets another.
  static constexpr std::int64_t kDefaultSize = 40;
  // `size` is the capacity of the waiting list; 0 (or less) means unbounded.
  static std::shared_ptr<TKSDKBuffer> bufferWithExecutionBlockQueue(std::shared_ptr<DispatchQueue> executionBlockQueue,
                                                                    std::int64_t size);

  TKSDKBuffer(Passkey, std::shared_ptr<DispatchQueue> executionBlockQueue, std::int64_t size);
  TKSDKBuffer(const TKSDKBuffer&) = delete;
  TKSDKBuffer& operator=(const TKSDKBuffer&) = delete;
  ~TKSDKBuffer();

  // The rank the owner sorts by: the request record's options under the buffer-priority
  // mask (internal requests, process-start and search-ads launches above the rest);
  // 0 for an operation without a record.
  static std::uint64_t defaultRank(const TKSDKOperation& operation);

  // Asynchronous, on the buffer queue.
  void addElement(std::shared_ptr<TKSDKOperation> element);
  void flush();
  // Buffer queue only: flushes when something waits, or remembers the wish when a flush
  // is already running.
  void flushIfNeeded();
  // Asynchronous, on the buffer queue: for `seconds` no flush takes a request, whatever
  // asks for it (an addition, a commit, a resume); then the head is tried again. Queued
  // before a rollback, the rolled-back request is what waits.
  void pauseFlushes(double seconds);
  // Asynchronous, on the buffer queue: ends a pause and takes the head now.
  void flushNow();
  // Buffer queue only.
  bool isPaused() const;

  Elements& currentElements() { return pending_; }
  Elements& lockedElements() { return executing_; }
  bool isFull() const;
  bool isFlushing() const { return !executing_.empty(); }
  std::int64_t size() const { return bufferSize_; }
  // Any thread: the requests added to the buffer and not yet gone, waiting or being sent.
  // Lowered before the delegate hears that one left, so whoever it tells sees the room
  // already.
  std::size_t elementCount() const { return elementCount_.load(); }
  std::int64_t executingElementsSize() const { return kExecutingElementsSize; }

  // Misuse is reported, not fatal: logs when the caller is not on the buffer queue.
  void assertOnBufferQueue() const;
  const std::shared_ptr<DispatchQueue>& bufferQueue() const { return bufferQueue_; }

  bool autoFlush() const { return autoFlush_.load(); }
  void setAutoFlush(bool autoFlush) { autoFlush_.store(autoFlush); }
  bool doFlushWhenCompleted() const { return doFlushWhenCompleted_.load(); }
  void setDoFlushWhenCompleted(bool value) { doFlushWhenCompleted_.store(value); }

  std::weak_ptr<TKSDKBufferProtocol> delegate() const;
  void setDelegate(std::weak_ptr<TKSDKBufferProtocol> delegate);
  std::weak_ptr<TKSDKDebugBufferProtocol> debugDelegate() const;
  void setDebugDelegate(std::weak_ptr<TKSDKDebugBufferProtocol> debugDelegate);
  // Replaces defaultRank (an empty function restores it).
  void setRankFunction(RankFunction rank);

 private:
  static constexpr std::int64_t kExecutingElementsSize = 1;

  void addElementOnQueue(std::shared_ptr<TKSDKOperation> element);
  void evictForRoom();
  void flushOnQueue();
  void didFinishOperations(const Elements& flushed);
  void commitOnQueue(const Elements& flushed);
  void rollbackOnQueue(const Elements& flushed);
  void releaseExecuting(const Elements& flushed);
  void rememberArrival(const TKSDKOperation& element, std::uint64_t sequence);
  void forgetArrivalsNotPending();

  std::shared_ptr<TKSDKBufferProtocol> lockedDelegate() const;
  std::shared_ptr<TKSDKDebugBufferProtocol> lockedDebugDelegate() const;
  RankFunction rankFunction() const;

  const std::int64_t bufferSize_;
  const std::shared_ptr<DispatchQueue> bufferQueue_;
  const std::shared_ptr<TKSDKOperationQueue> operationQueue_;

  // Buffer queue only.
  Elements pending_;
  Elements executing_;
  // When each waiting element arrived, so that eviction can find the oldest after the
  // delegate has sorted the list by importance. A rolled-back copy keeps its original's.
  std::unordered_map<const TKSDKOperation*, std::uint64_t> arrivals_;
  std::uint64_t nextArrival_ = 0;
  std::atomic<std::size_t> elementCount_{0};
  // Uptime until which flushes wait, and which pause a timer belongs to (a later pause or
  // flushNow() makes an earlier pause's timer a no-op).
  double pausedUntil_ = 0;
  std::uint64_t pauseNumber_ = 0;

  std::atomic<bool> autoFlush_{true};
  std::atomic<bool> doFlushWhenCompleted_{false};

  mutable std::mutex collaboratorsMutex_;
  std::weak_ptr<TKSDKBufferProtocol> delegate_;
  std::weak_ptr<TKSDKDebugBufferProtocol> debugDelegate_;
  RankFunction rank_;
};

}  // namespace trakelle
