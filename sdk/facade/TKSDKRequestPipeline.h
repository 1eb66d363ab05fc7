#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "request/TKSDKEventOptions.h"
#include "transport/TKSDKBufferProtocol.h"

namespace trakelle {

class TKSDKEvent;
class TKSDKFacadeState;
class TKSDKOperation;
struct TKSDKIdentifierAnswer;

// The road of every launch and in-app event: the checks and the throttle, the common body,
// the identifier, main-queue and Facebook steps, the offline cache, the network buffer
// (whose delegate this is: it orders, counts, commits and rolls back), the send-time
// enrichment, the transport and the response. Also replays the requests an earlier run
// left in the cache.
//
// Everything but logEvent() and replayCachedRequests() runs on the facade's serial queue;
// the delegate's reorder, lock and remove calls come on the buffer's queue.
class TKSDKRequestPipeline : public TKSDKBufferProtocol,
                             public std::enable_shared_from_this<TKSDKRequestPipeline> {
 public:
  using Completion = std::function<void(const std::optional<Value>& result, const std::optional<TKSDKError>& error)>;

  // How long an in-app event waits on the serial queue before it is built.
  static constexpr double kEventDelaySeconds = 0.4;

  explicit TKSDKRequestPipeline(std::shared_ptr<TKSDKFacadeState> state);
  ~TKSDKRequestPipeline() override;

  // Any thread: schedules the event on the serial queue; does nothing else on the caller's.
  void logEvent(std::string name, std::optional<Value> values, Completion completion);

  // ---- serial queue --------------------------------------------------------------------
  // Refuses (with the error of the first failed check) or builds and queues the request.
  void callServer(const std::string& name, std::optional<Value> values, TKSDKEventOptions options,
                  Completion completion);
  // Caches and queues a prepared body, unless the client is stopped.
  void executeRequest(std::string url, TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                      Completion completion);
  void executeRequestWithEvent(std::shared_ptr<TKSDKEvent> event, Completion completion);
  void handleEventResponse(const Value::Dictionary& response);
  // The developer key and app id are set and the client is not stopped.
  bool passesChecks() const;
  // The common body of launches and events (the purchase event starts from it too).
  Value::Dictionary buildCommonBody(bool launch, double now);

  // Any thread: replays the cached requests on the serial queue, once per facade, skipping
  // the requests that a buffer of this process already holds. Not while stopped.
  void replayCachedRequests();

  // ---- buffer delegate -----------------------------------------------------------------
  void didFlushWithStatusCodes(std::vector<std::int64_t> statusCodes, std::function<void()> commit,
                               std::function<void()> rollback) override;
  void willReorderBuffer(TKSDKBuffer& buffer, Elements& elements) override;
  void didRemoveElement(const std::shared_ptr<TKSDKOperation>& element, TKSDKBuffer& buffer) override;
  void didLockElement(const TKSDKOperation& element) override;

  // ---- the parts with rules of their own -----------------------------------------------
  // The body's "eventvalue": "null", or the values' compact JSON ("" when they are no JSON
  // object), percent-encoded for a URL query with every "," as "%2C".
  static std::string eventValueText(const std::optional<Value>& values, TKSDKEventOptions options);
  // "%@;tk;%@" of the name and the event-value text.
  static std::string eventKey(const std::string& name, const std::string& eventValue);
  // The order of the waiting requests: larger (options & 0x1EE00) first, arrival order
  // among equals.
  static void sortElements(Elements& elements);

  // Re-arms the once-per-process launch timing report.
  static void resetOnceGuards();

 private:
  struct CompletionHolder;
  struct CacheClaim;

  void identifierStep(TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                      std::shared_ptr<CompletionHolder> completion);
  void identifierAnswered(const TKSDKIdentifierAnswer& answer, bool queued, TKSDKEventOptions options,
                          std::shared_ptr<Value::Dictionary> body, std::shared_ptr<CompletionHolder> completion);
  void mainQueueStep(TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                     std::shared_ptr<CompletionHolder> completion);
  void sendStep(const std::shared_ptr<TKSDKOperation>& operation, const std::shared_ptr<CompletionHolder>& completion);
  void addMeta(TKSDKEvent& record);
  void responseReceived(const std::shared_ptr<TKSDKOperation>& operation,
                        const std::shared_ptr<CompletionHolder>& completion,
                        const std::optional<Value::Dictionary>& response, const std::optional<TKSDKError>& error,
                        std::int64_t statusCode);
  void replayOnQueue();
  // An in-app event cannot go before the installation's first launch has started sending.
  bool isReadyToSend(const TKSDKOperation& operation) const;

  const std::shared_ptr<TKSDKFacadeState> state_;
  bool replayed_ = false;  // serial queue only
  // Set by a send step that held back an event, read by the flush decision after it.
  std::atomic<bool> resortAfterRollback_{false};
};

}  // namespace trakelle
