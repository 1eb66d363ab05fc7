#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "transport/TKSDKBufferProtocol.h"
#include "transport/TKSDKRetryBackoff.h"

namespace trakelle {

class DispatchQueue;
class TKSDKCacheReplay;
class TKSDKFacadeState;

// The facade's answers to its network buffer: the order of the waiting requests, the
// counters a launch or event gets when it is taken, whether a flushed request is done with
// or has to be tried again, and the cache file of a request that leaves for good.
//
// Reorder, lock and remove come on the buffer's queue; the flush decision on the serial
// queue.
class TKSDKPipelineBufferDelegate : public TKSDKBufferProtocol,
                                    public std::enable_shared_from_this<TKSDKPipelineBufferDelegate> {
 public:
  // Operation status codes of the pipeline's requests.
  static constexpr std::int64_t kStatusAnswered = 1;
  static constexpr std::int64_t kStatusRetry = 2;

  // Files of requests that leave the buffer are deleted on `fileQueue`.
  TKSDKPipelineBufferDelegate(std::shared_ptr<TKSDKFacadeState> state, std::shared_ptr<TKSDKCacheReplay> replay,
                              std::shared_ptr<DispatchQueue> fileQueue);

  void didFlushWithStatusCodes(std::vector<std::int64_t> statusCodes, std::function<void()> commit,
                               std::function<void()> rollback) override;
  void willReorderBuffer(TKSDKBuffer& buffer, Elements& elements) override;
  void didRemoveElement(const std::shared_ptr<TKSDKOperation>& element, TKSDKBuffer& buffer) override;
  void didLockElement(const TKSDKOperation& element) override;

  // Serial queue, from a send step that found its request not ready: the buffer stops
  // taking requests until the next addition, and the rollback that follows sorts again.
  void holdBackUntilReady();
  // Any thread: sorts again and takes the head, if it can go now (after the stop switch
  // was released or the developer key set).
  void resume();
  // Serial queue, from a response step that got no usable answer: the rollback that
  // follows pauses the buffer for the back-off's next delay.
  void noteUnansweredAttempt();
  const TKSDKRetryBackoff& backoff() const { return backoff_; }

  // An in-app event cannot go before the installation's first launch has started sending,
  // nor a cached request without a key before the app has set one.
  bool isReadyToSend(const TKSDKOperation& operation) const;
  // The facts readiness depends on, taken at one moment.
  struct Readiness {
    bool eventsMayGo;
    bool hasDeveloperKey;
    bool allows(const TKSDKOperation& operation) const;
  };
  Readiness currentReadiness() const;

  using ReadinessFunction = std::function<bool(const TKSDKOperation&)>;
  // The order of the waiting requests: those that can go now (all, without `isReady`)
  // before those that cannot; then larger (options & 0x1EE00) first, and else arrival
  // order.
  static void sortElements(Elements& elements, const ReadinessFunction& isReady = nullptr);

 private:
  void sort(Elements& elements) const;

  const std::shared_ptr<TKSDKFacadeState> state_;
  const std::shared_ptr<TKSDKCacheReplay> replay_;
  const std::shared_ptr<DispatchQueue> fileQueue_;
  // Set by a send step that held back an event, read by the flush decision after it.
  std::atomic<bool> resortAfterRollback_{false};
  // Set by a response step without an answer, read by the flush decision after it.
  std::atomic<bool> backOffAfterRollback_{false};
  TKSDKRetryBackoff backoff_;
};

}  // namespace trakelle
