#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace trakelle {

class TKSDKEvent;

// One asynchronous job of the network buffer, usually the sending of one request record.
// The execution block starts the work and must, some time later and from any thread, call
// finishWithStatusCode(); until then the operation counts as executing and the queue
// that runs it starts nothing else.
//
// Operations are shared (the buffer, its queue and the running block each hold one), so
// they are made through create() and live in a std::shared_ptr.
class TKSDKOperation : public std::enable_shared_from_this<TKSDKOperation> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  using UserObject = std::shared_ptr<TKSDKEvent>;
  using ExecutionBlock = std::function<void(const std::shared_ptr<TKSDKOperation>&)>;

  // Outcomes the operation decides itself; every other code comes from the block.
  static constexpr std::int64_t kStatusCancelled = -1;
  static constexpr std::int64_t kStatusNotStartable = -2;

  // Without an id the operation gets a fresh UUID text.
  static std::shared_ptr<TKSDKOperation> create(std::optional<std::string> operationId, UserObject userObject,
                                                ExecutionBlock executionBlock);
  static std::shared_ptr<TKSDKOperation> Id(std::optional<std::string> operationId, UserObject userObject,
                                            ExecutionBlock executionBlock) {
    return create(std::move(operationId), std::move(userObject), std::move(executionBlock));
  }

  TKSDKOperation(Passkey, std::string operationId, UserObject userObject, ExecutionBlock executionBlock);
  TKSDKOperation(const TKSDKOperation&) = delete;
  TKSDKOperation& operator=(const TKSDKOperation&) = delete;
  ~TKSDKOperation();

  // What a rollback puts back into the buffer: the same id and block, a copy of the record
  // (marked as a copy, so it never reports to the first caller's completion) and fresh
  // state, since a finished operation is never started again.
  std::shared_ptr<TKSDKOperation> copy() const;

  // Runs the block, or finishes at once with kStatusCancelled / kStatusNotStartable.
  void start();
  bool isAsynchronous() const { return true; }
  // Marks the operation cancelled. One that has not started yet then finishes with
  // kStatusCancelled when the queue gets to it; running work is not interrupted and must
  // still finish.
  void cancel();
  void finishWithStatusCode(std::int64_t statusCode);

  bool isExecuting() const;
  bool isFinished() const;
  bool isCancelled() const;
  void setExecuting(bool executing);
  void setFinished(bool finished);
  void setCancelled(bool cancelled);

  // Runs `continuation` once the operation has finished: right away (on the caller's
  // thread) when it already has, otherwise on the thread that finishes it. One
  // continuation at a time; this is how a queue learns that asynchronous work ended.
  void whenFinished(std::function<void()> continuation);

  const std::string& operationId() const { return operationId_; }
  const std::string& description() const { return operationId_; }
  const UserObject& userObject() const { return userObject_; }
  // Shared with every copy: what the owner keeps for the whole life of one request.
  const ExecutionBlock& executionBlock() const { return executionBlock_; }
  std::int64_t statusCode() const;
  // Wall time (seconds since 1970) at which start() ran; 0 before.
  double startTime() const;

 private:
  // Takes the continuation when `finished` has just become true; the caller runs it
  // outside the lock.
  std::function<void()> setFinishedLocked(bool finished);

  const std::string operationId_;
  const UserObject userObject_;
  const ExecutionBlock executionBlock_;

  // Recursive: an execution block may finish its operation synchronously, from inside
  // start(), and state readers may be called from the continuation's callers.
  mutable std::recursive_mutex lock_;
  double startTime_ = 0;
  bool executing_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  std::int64_t statusCode_ = 0;
  std::function<void()> finishedContinuation_;
};

}  // namespace trakelle
