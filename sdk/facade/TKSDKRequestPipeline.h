#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/PopulatedBlockPool.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "common/TKSDKEventOptions.h"
#include "facade/TKSDKRequestBodyBuilder.h"
#include "facade/api/TKSDKRequestSending.h"
#include "facade/TKSDKInFlight.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKBufferProtocol.h"

namespace trakelle {

class DispatchQueue;
class TKSDKCacheReplay;
class TKSDKEvent;
class TKSDKFacadeState;
class TKSDKJournal;
class TKSDKOperation;
class TKSDKPipelineBufferDelegate;
struct TKSDKIdentifierAnswer;

// The road of every launch and in-app event: the checks and the throttle, the body (built
// by TKSDKRequestBodyBuilder), the identifier, main-queue and Facebook steps, the offline
// cache, the network buffer (ordered, counted, committed and rolled back by
// TKSDKPipelineBufferDelegate), the transport and the response. Also replays the requests
// an earlier run left in the cache (TKSDKCacheReplay).
//
// Everything but logEvent() and replayCachedRequests() runs on the facade's serial queue.
class TKSDKRequestPipeline : public TKSDKRequestSending, public std::enable_shared_from_this<TKSDKRequestPipeline> {
 public:
  using Completion = TKSDKRequestSending::Completion;

  // How long an in-app event waits on the serial queue before it is built.
  static constexpr double kEventDelaySeconds = 0.4;
  // Events whose wait is over are built a few at a time, in the order they were logged: a
  // burst of thousands must not hold thousands of built bodies between the steps. An event
  // keeps its place until its file is durable, and waiting for the group commit's sync is
  // most of its way: with 16 places the serial queue ran dry between syncs, each sync
  // covered fewer files, and a burst took longer and cost more CPU. 64 bought little more
  // and spread the bodies over more of the allocator's per-thread heaps.
  static constexpr std::size_t kMaxEventsInPreparation = 48;
  // A buffer without a capacity never drops, so events are built for it only while it
  // holds fewer requests than this (as many as the default capacity, so that each one is
  // cached); the rest wait unbuilt. Once it is reached, building goes on when the buffer
  // is down to half, so each group commit covers many requests.
  static constexpr std::size_t kUnboundedBufferBacklog = TKSDKBuffer::kDefaultSize;

  explicit TKSDKRequestPipeline(std::shared_ptr<TKSDKFacadeState> state);
  ~TKSDKRequestPipeline() override;

  // Any thread: schedules the event on the serial queue; does nothing else on the caller's.
  // A ticket counts the event for the host while it waits; its counting completion is made
  // only when the event is built.
  void logEvent(std::string_view name, const std::optional<Value>& values, Completion completion,
                TKSDKInFlight::Ticket ticket = {});

  // Any thread: records a request the host's call hands to a feature that sends it through
  // callServer(), before the call returns; the handle goes to sendRecorded(). 0 without a
  // journal (or a full one).
  std::uint64_t recordCall(std::string_view name, const std::optional<Value>& values, TKSDKEventOptions options);

  // Any thread, at a reset: the events still in their delay will not be built by this
  // facade, which is going away; their callers hear so now, once, with an error. The same
  // happens to what is left in the delay when a pipeline is destroyed.
  void abandonDelayedEvents();

  // ---- serial queue --------------------------------------------------------------------
  // Refuses (with the error of the first failed check) or builds and queues the request.
  void callServer(const std::string& name, std::optional<Value> values, TKSDKEventOptions options,
                  Completion completion) override;
  // callServer() for a request recordCall() recorded: its record is retired once the
  // request is durable, answered, refused or dropped. `calledAt` is a replayed record's.
  void sendRecorded(const std::string& name, std::optional<Value> values, TKSDKEventOptions options,
                    std::uint64_t journalHandle, std::optional<double> calledAt = std::nullopt);
  // Caches and queues a prepared body, unless the client is stopped.
  void executeRequest(std::string url, TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                      Completion completion) override;
  void executeRequestWithEvent(std::shared_ptr<TKSDKEvent> event, Completion completion);
  void handleEventResponse(const Value::Dictionary& response);
  // The developer key and app id are set and the client is not stopped.
  bool passesChecks() const;
  // The common body of launches and events (the purchase event starts from it too).
  Value::Dictionary buildCommonBody(bool launch, double now) override;

  // Any thread: replays the cached requests on the serial queue, once per facade, skipping
  // the requests that a buffer of this process already holds. Not while stopped, nor before
  // the app id is set.
  void replayCachedRequests();
  // Any thread: what the stop switch held goes now, and so does the replay it put off.
  void stopSwitchReleased();
  // Any thread: cached requests that waited for a developer key may go.
  void developerKeySet();

  // Any thread: events recorded in the journal and not yet retired (0 without a journal).
  std::size_t journalOpenRecords() const;

  // Serial queue: a first launch of the installation has been built in this run and is on
  // its way to the cache, so the next start is not one (the store says so only once it is
  // cached or sent).
  bool isFirstLaunchUnderWay() const { return firstLaunchUnderWay_.load(); }

  // Buffer queue: `operation` (one of the pipeline's) has left the buffer for good. Its
  // caller hears of it now unless an attempt already answered.
  static void requestLeftBuffer(const TKSDKOperation& operation);

  // Serial queue: events logged and due, or being built, that have not reached the buffer.
  std::size_t requestsOnTheirWay();
  const std::shared_ptr<DispatchQueue>& commitQueue() const { return commitQueue_; }

  // What the facade makes the network buffer's delegate.
  std::shared_ptr<TKSDKBufferProtocol> bufferDelegate() const;

  // ---- the parts with rules of their own -----------------------------------------------
  // The body's "eventvalue": "null", or the values' compact JSON ("" when they are no JSON
  // object), percent-encoded for a URL query with every "," as "%2C".
  static std::string eventValueText(const std::optional<Value>& values, TKSDKEventOptions options);
  // "%@;tk;%@" of the name and the event-value text.
  static std::string eventKey(const std::string& name, const std::string& eventValue);
  // What the store keeps once the installation's search-ads launch is on its way.
  static Value::Dictionary searchAdsMarker();
  // Re-arms the once-per-process launch timing report.
  static void resetOnceGuards();

 private:
  struct CompletionHolder;
  struct SendBlock;
  class PreparationSlot;
  // An event in its delay. Its name and values wait packed in packedEvents_ (a tenth of
  // the memory of the tree the caller handed in, and no allocation of their own, for
  // bursts of thousands).
  struct DueEvent {
    std::size_t packedSize = 0;
    Completion completion;
    TKSDKInFlight::Ticket ticket;
    std::uint64_t journalHandle = 0;
    // Set for an event an earlier run recorded: the time of its call.
    std::optional<double> calledAt;
  };
  // A request whose file is written but not yet durable, waiting for the group commit.
  struct Uncommitted {
    std::shared_ptr<TKSDKEvent> record;
    Completion completion;
    std::shared_ptr<void> claim;
    std::shared_ptr<PreparationSlot> slot;
    std::uint64_t journalHandle = 0;
  };

  void delayOver();
  void armDelayTimer(double dueAt);
  void prepareDueEvents();
  void preparationEnded();
  void bufferHasRoom();
  bool bufferCanTakeMore() const;
  // `calledAt`: the wall-clock time of the host's call, when it was not just now.
  void prepare(const std::string& name, std::optional<Value> values, TKSDKEventOptions options,
               std::shared_ptr<CompletionHolder> holder, std::optional<double> calledAt = std::nullopt);
  void cacheAndQueue(std::string url, TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                     Completion completion, std::shared_ptr<PreparationSlot> slot, std::uint64_t journalHandle = 0);
  void cacheIntoBatch(Uncommitted entry);
  bool mustWaitForCacheRoom(TKSDKEventOptions options);
  bool isBoundToBeDropped(TKSDKEventOptions options);
  bool cacheRoomIsComing() const;
  void cacheRoomMayHaveCome();
  void cacheWaitingRequests();
  void commitCachedRequests();
  void postCommitIfDue();
  void queueCommitted(std::vector<Uncommitted> batch);
  void queueRecord(std::shared_ptr<TKSDKEvent> event, Completion completion, std::shared_ptr<void> claim,
                   std::uint64_t journalHandle = 0);
  static void handOver(std::vector<Uncommitted>& batch);

  void identifierStep(TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                      std::shared_ptr<CompletionHolder> completion);
  void identifierAnswered(const TKSDKIdentifierAnswer& answer, bool queued, TKSDKEventOptions options,
                          std::shared_ptr<Value::Dictionary> body, std::shared_ptr<CompletionHolder> completion);
  void mainQueueStep(TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                     std::shared_ptr<CompletionHolder> completion);
  void sendStep(const std::shared_ptr<TKSDKOperation>& operation, const std::shared_ptr<CompletionHolder>& completion);
  void responseReceived(const std::shared_ptr<TKSDKOperation>& operation,
                        const std::shared_ptr<CompletionHolder>& completion,
                        const std::optional<Value::Dictionary>& response, const std::optional<TKSDKError>& error,
                        std::int64_t statusCode);
  void replayOnQueue();
  void replayJournalOnQueue();
  void storeFirstLaunchMarker();
  void storeSearchAdsMarker(Value::Dictionary& body);

  const std::shared_ptr<TKSDKFacadeState> state_;
  TKSDKRequestBodyBuilder bodyBuilder_;
  const std::shared_ptr<TKSDKCacheReplay> replay_;
  // Where the group commit waits for the disk, so that sending goes on meanwhile; also
  // where the files of requests that left the buffer are deleted.
  const std::shared_ptr<DispatchQueue> commitQueue_;
  const std::shared_ptr<TKSDKPipelineBufferDelegate> bufferDelegate_;
  // Null when the container has no usable journal: events are then protected only once
  // cached, as before.
  const std::shared_ptr<TKSDKJournal> journal_;
  std::atomic<bool> firstLaunchUnderWay_{false};

  // A std::deque's block in libstdc++.
  static constexpr std::size_t kDequeBlockBytes = 512;
  // Events in their delay, in the order they were logged, which is the order they fall
  // due: one timer for the earliest instead of one per event, since a burst would put
  // thousands on the clock and the serial queue.
  struct DelayedEvent {
    double dueAt;
    DueEvent event;
  };
  std::mutex delayedMutex_;
  // Both queues grow on the caller's thread: their blocks come from pages made in bulk,
  // so logging an event does not stop for a page fault every few calls of a burst.
  PopulatedBlockPool delayedBlocks_{kDequeBlockBytes};
  std::deque<DelayedEvent, PooledAllocator<DelayedEvent>> delayed_{PooledAllocator<DelayedEvent>(delayedBlocks_)};
  // The packed names and values of delayed_, back to back in the same order.
  std::deque<char, PooledAllocator<char>> packedEvents_{PooledAllocator<char>(delayedBlocks_)};
  bool delayTimerArmed_ = false;
  static bool isDue(const DelayedEvent& event, double now);

  // Serial queue only.
  std::size_t eventsInPreparation_ = 0;
  bool preparing_ = false;
  bool nextPreparationPosted_ = false;
  std::vector<Uncommitted> uncommitted_;
  bool commitPosted_ = false;
  // In-app events between their identifier and their cache steps, on their hop to the
  // main queue and back (any thread). A batch waits for them and for the next turn of
  // building, up to kCommitBatch requests: events built one a turn come back one a turn,
  // and would otherwise be synced one by one.
  std::atomic<std::size_t> eventsInMainStep_{0};
  static constexpr std::size_t kCommitBatch = 16;
  // Set when due events wait for room in an unbounded buffer.
  std::atomic<bool> waitingForBufferRoom_{false};

  // Built requests that wait, in order, for room in the offline cache that is on its way
  // (serial queue), and what promises it: files written whose batch has not yet been taken
  // in by the buffer with the drops it causes, and their files deleted.
  std::deque<Uncommitted> waitingForCacheRoom_;
  std::atomic<bool> waitsForCacheRoom_{false};
  std::atomic<bool> cacheRoomRetryPosted_{false};
  std::atomic<std::size_t> cacheFilesTowardsBuffer_{0};
};

}  // namespace trakelle
