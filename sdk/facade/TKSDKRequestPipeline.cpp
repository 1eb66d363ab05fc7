#include "facade/TKSDKRequestPipeline.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "device/TKSDKDevice.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogBaseClient.h"
#include "diagnostics/TKSDKPerformance.h"
#include "facade/TKSDKCacheReplay.h"
#include "facade/TKSDKEventParameters.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "facade/TKSDKPipelineBufferDelegate.h"
#include "facade/TKSDKRequestHandOver.h"
#include "journal/TKSDKJournal.h"
#include "platform/time/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/data/Json.h"
#include "platform/data/PackedValue.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "privacy/TKSDKiAdClient.h"
#include "transport/TKSDKHTTPAnswer.h"
#include "request/TKSDKEvent.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKEventCache.h"
#include "transport/TKSDKHTTPClientProtocol.h"
#include "transport/TKSDKOperation.h"

namespace trakelle {

namespace {

constexpr std::int64_t kStatusAnswered = TKSDKPipelineBufferDelegate::kStatusAnswered;
constexpr std::int64_t kStatusRetry = TKSDKPipelineBufferDelegate::kStatusRetry;
constexpr const char* kTouchKey = "tk_touch_obj";

bool has(TKSDKEventOptions options, TKSDKEventOptions bits) { return (options & bits) != 0; }
bool isLaunch(TKSDKEventOptions options) { return has(options, TKSDKEventOptionLaunch); }

TKSDKError eventError(std::int64_t code, std::string_view message) {
  return TKSDKError::errorWithDomain(TKSDKError::kEventDomain, code, std::nullopt, std::string(message), nullptr);
}

void setWhenPresent(Value::Dictionary& dictionary, std::string key, std::optional<Value> value) {
  if (value) dictionary[std::move(key)] = std::move(*value);
}

// Whether the attempt may have reached the service. A host not found or a connection
// refused carried nothing there: trying again costs the service nothing, and the next
// request may find the network back, so only the other failures are paced.
bool mayHaveReachedTheService(const TKSDKError& error) {
  for (const TKSDKError* e = &error; e != nullptr; e = e->underlyingError().get()) {
    if (e->domain() != URLError::kDomain) continue;
    const auto code = static_cast<URLError::Code>(e->code());
    if (code == URLError::Code::cannotFindHost || code == URLError::Code::cannotConnectToHost) return false;
  }
  return true;
}

}  // namespace

// The caller's completion: whichever path finishes first calls it, and it is gone after.
struct TKSDKRequestPipeline::CompletionHolder {
  explicit CompletionHolder(Completion c) : completion(std::move(c)) {}
  // Let go before any path called it (the facade was reset away with the request still in
  // it, or a step dropped it). A request whose file stays in the cache is sent again by the
  // next facade's replay, and its caller hears when that copy is answered; any other caller
  // hears now, once, that it was not sent.
  ~CompletionHolder() {
    retireRecord();
    if (!completion) return;
    if (record && TKSDKRequestHandOver::handOver(*record, completion)) return;
    completion(std::nullopt, TKSDKHTTPAnswer::requestFailed());
  }
  CompletionHolder(const CompletionHolder&) = delete;
  CompletionHolder& operator=(const CompletionHolder&) = delete;
  // The caller hears of a failed first attempt too, while the request stays to be tried
  // again: its record stays open until the request is answered, dropped or let go. The
  // completion called is kept until then, since it may hold the holder of the event's
  // record.
  void operator()(const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
    Completion taken;
    {
      std::lock_guard guard(mutex);
      taken = std::exchange(completion, nullptr);
    }
    if (!taken) return;
    taken(result, error);
    std::lock_guard guard(mutex);
    spent = std::move(taken);
  }
  // Answered, refused, dropped or let go: whatever became of it, the journal is done with
  // it (a request with a file was handed to the cache before).
  void retireRecord() {
    if (journal) journal->retire(journalHandle.exchange(0));
  }
  std::mutex mutex;
  Completion completion;
  Completion spent;
  // The queued request, whose file a replay may find once this holder is let go.
  std::shared_ptr<const TKSDKEvent> record;
  // Held while the request is built, for an event counted among those in preparation.
  std::shared_ptr<PreparationSlot> slot;
  std::shared_ptr<TKSDKJournal> journal;
  std::atomic<std::uint64_t> journalHandle{0};
};

// One of the places among the events being built. It is given back when the last holder
// lets go: once the request is queued, or when it is refused on the way.
class TKSDKRequestPipeline::PreparationSlot {
 public:
  explicit PreparationSlot(std::weak_ptr<TKSDKRequestPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  ~PreparationSlot() {
    if (auto pipeline = pipeline_.lock()) pipeline->preparationEnded();
  }
  PreparationSlot(const PreparationSlot&) = delete;
  PreparationSlot& operator=(const PreparationSlot&) = delete;

 private:
  std::weak_ptr<TKSDKRequestPipeline> pipeline_;
};

// The execution block of a request's operation. The operation and every copy a rollback
// makes of it share it, and with it the one completion and the claim on the cache file;
// each run sends the record of the operation it is given, which is that copy's own.
struct TKSDKRequestPipeline::SendBlock {
  std::weak_ptr<TKSDKRequestPipeline> pipeline;
  std::shared_ptr<CompletionHolder> completion;
  std::shared_ptr<void> claim;

  void operator()(const std::shared_ptr<TKSDKOperation>& operation) const {
    auto self = pipeline.lock();
    if (!self) {
      operation->finishWithStatusCode(kStatusRetry);
      return;
    }
    self->sendStep(operation, completion);
  }
};

TKSDKRequestPipeline::TKSDKRequestPipeline(std::shared_ptr<TKSDKFacadeState> state)
    : state_(std::move(state)),
      bodyBuilder_(state_),
      replay_(std::make_shared<TKSDKCacheReplay>(state_)),
      commitQueue_(DispatchQueue::serial("com.trakelle.cache-commit")),
      bufferDelegate_(std::make_shared<TKSDKPipelineBufferDelegate>(state_, replay_, commitQueue_)),
      journal_(TKSDKJournal::forCurrentContainer()) {}

TKSDKRequestPipeline::~TKSDKRequestPipeline() {
  abandonDelayedEvents();
  handOver(uncommitted_);
}

void TKSDKRequestPipeline::handOver(std::vector<Uncommitted>& batch) {
  // Written but not yet queued: the files are there for the next facade's replay, and so
  // the callers wait for it. Those without a file hear at once, as their completions go.
  for (auto& entry : batch) TKSDKRequestHandOver::handOver(*entry.record, entry.completion);
}

void TKSDKRequestPipeline::abandonDelayedEvents() {
  // The delayed queues' blocks come from a pool that only their lock guards: every block
  // they hold is taken back under it, and the callers are told outside it.
  std::vector<Completion> abandoned;
  {
    std::lock_guard guard(delayedMutex_);
    abandoned.reserve(delayed_.size());
    for (auto& delayed : delayed_) {
      abandoned.push_back(std::move(delayed.event.ticket).track(std::move(delayed.event.completion)));
      // Their callers hear they were not sent: no later run sends them either.
      if (journal_) journal_->retire(delayed.event.journalHandle);
    }
    delayed_.clear();
    delayed_.shrink_to_fit();
    packedEvents_.clear();
    packedEvents_.shrink_to_fit();
  }
  // Never built, so never cached: nothing of them is left for a later facade to send.
  for (auto& completion : abandoned) {
    if (completion) completion(std::nullopt, TKSDKHTTPAnswer::requestFailed());
  }
}

std::shared_ptr<TKSDKBufferProtocol> TKSDKRequestPipeline::bufferDelegate() const { return bufferDelegate_; }

void TKSDKRequestPipeline::resetOnceGuards() { TKSDKRequestBodyBuilder::resetOnceGuards(); }

bool TKSDKRequestPipeline::passesChecks() const {
  return state_->read(
      [](const TKSDKFacadeState::Config& c) { return !c.devKey.empty() && !c.appleAppID.empty() && !c.isStopped; });
}

// ---- event values ---------------------------------------------------------------------

std::string TKSDKRequestPipeline::eventValueText(const std::optional<Value>& values, TKSDKEventOptions options) {
  if (has(options, TKSDKEventMaskAdEvents) || (has(options, TKSDKEventOptionInAppEvent) && !values) ||
      (values && values->isNull())) {
    return "null";
  }
  std::string json;
  if (values && isValidJSONObject(*values)) {
    if (const auto text = toJson(*values); text.ok()) json = *text.text();
  }
  const std::string encoded = URL::addingPercentEncoding(json, URLAllowedCharacters::query);
  std::string text;
  text.reserve(encoded.size());
  for (char c : encoded) {
    if (c == ',') {
      text += "%2C";
    } else {
      text += c;
    }
  }
  return text;
}

std::string TKSDKRequestPipeline::eventKey(const std::string& name, const std::string& eventValue) {
  return name + ";tk;" + eventValue;
}

// ---- request preparation --------------------------------------------------------------

namespace {

// An event's name and values as they wait out their delay.
void packEvent(std::string_view name, const std::optional<Value>& values, std::string& packed) {
  PackedValue::appendText(name, packed);
  packed.push_back(values ? 1 : 0);
  if (values) PackedValue::append(*values, packed);
}

std::pair<std::string, std::optional<Value>> unpackEvent(std::string_view packed) {
  std::string name(PackedValue::takeText(packed));
  const bool hasValues = packed.front() != 0;
  packed.remove_prefix(1);
  if (!hasValues) return {std::move(name), std::nullopt};
  return {std::move(name), PackedValue::take(packed)};
}

}  // namespace

void TKSDKRequestPipeline::logEvent(std::string_view name, const std::optional<Value>& values, Completion completion,
                                    TKSDKInFlight::Ticket ticket) {
  const auto clock = Platform::clock();
  const double dueAt = clock->uptime() + kEventDelaySeconds;
  // The caller's thread packs into a scratch string of its own, reused from call to call.
  thread_local std::string packed;
  packed.clear();
  packEvent(name, values, packed);
  // Recorded before the call returns: from here on the event outlives the process.
  const std::uint64_t journalHandle = journal_ ? journal_->append(clock->now(), TKSDKEventOptionInAppEvent, packed) : 0;
  bool arm = false;
  double armFor = dueAt;
  {
    std::lock_guard guard(delayedMutex_);
    packedEvents_.insert(packedEvents_.end(), packed.begin(), packed.end());
    delayed_.push_back(
        {dueAt, DueEvent{packed.size(), std::move(completion), std::move(ticket), journalHandle, std::nullopt}});
    arm = !std::exchange(delayTimerArmed_, true);
    // No timer is no proof of an empty line: while the serial queue works through events
    // already due, none is armed, and the oldest still in its delay waits behind them. The
    // timer is for the oldest; set for this event, it would hold that one back until this
    // one is due, up to a whole delay beyond its own.
    if (arm) armFor = delayed_.front().dueAt;
  }
  if (arm) armDelayTimer(armFor);
}

void TKSDKRequestPipeline::armDelayTimer(double dueAt) {
  state_->serial->asyncAfter(dueAt - Platform::clock()->uptime(), [weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->delayOver();
  });
}

void TKSDKRequestPipeline::delayOver() {
  {
    std::lock_guard guard(delayedMutex_);
    delayTimerArmed_ = false;
  }
  prepareDueEvents();
}

bool TKSDKRequestPipeline::isDue(const DelayedEvent& event, double now) {
  // A due time computed as now + delay may differ from the clock's own sum in the last bit.
  constexpr double kTolerance = 1e-6;
  return event.dueAt <= now + kTolerance;
}

void TKSDKRequestPipeline::prepareDueEvents() {
  state_->assertOnSerialQueue();
  if (preparing_) return;  // a slot given back while an event is prepared below
  preparing_ = true;
  nextPreparationPosted_ = false;
  const double now = Platform::clock()->uptime();
  bool waitsForRoom = false;
  bool prepared = false;
  bool moreDue = false;
  if (eventsInPreparation_ < kMaxEventsInPreparation) {
    // Raised before the buffer is looked at: a request leaving it after the look must
    // see the flag and come back here.
    waitingForBufferRoom_.store(true);
    const bool room = bufferCanTakeMore();
    std::optional<DueEvent> event;
    std::string packed;
    {
      std::lock_guard guard(delayedMutex_);
      if (!delayed_.empty() && isDue(delayed_.front(), now)) {
        if (room) {
          event = std::move(delayed_.front().event);
          delayed_.pop_front();
          const auto end = packedEvents_.begin() + static_cast<std::ptrdiff_t>(event->packedSize);
          packed.assign(packedEvents_.begin(), end);
          packedEvents_.erase(packedEvents_.begin(), end);
          moreDue = !delayed_.empty() && isDue(delayed_.front(), now);
        } else {
          waitsForRoom = true;
        }
      }
    }
    if (event) {
      waitingForBufferRoom_.store(false);
      ++eventsInPreparation_;
      auto holder = std::make_shared<CompletionHolder>(std::move(event->ticket).track(std::move(event->completion)));
      holder->slot = std::make_shared<PreparationSlot>(weak_from_this());
      holder->journal = journal_;
      holder->journalHandle.store(event->journalHandle);
      auto [name, values] = unpackEvent(packed);
      prepare(name, std::move(values), TKSDKEventOptionInAppEvent, std::move(holder), event->calledAt);
      prepared = true;
    }
  }
  if (!waitsForRoom) waitingForBufferRoom_.store(false);
  // The front still in its delay gets the timer; a due one waits for a slot or for room.
  std::optional<double> next;
  {
    std::lock_guard guard(delayedMutex_);
    if (!delayTimerArmed_ && !delayed_.empty() && !isDue(delayed_.front(), now)) {
      delayTimerArmed_ = true;
      next = delayed_.front().dueAt;
    }
  }
  if (next) armDelayTimer(*next);
  preparing_ = false;
  // One event a turn: the next one is built in a turn of its own, behind whatever the
  // serial queue was given meanwhile, so a request on its way out (sendStep) never waits
  // for a whole run of bodies.
  if (prepared && moreDue && eventsInPreparation_ < kMaxEventsInPreparation && !nextPreparationPosted_) {
    nextPreparationPosted_ = true;
    state_->serial->async([weakSelf = weak_from_this()] {
      if (auto self = weakSelf.lock()) self->prepareDueEvents();
    });
  }
  // A batch that waited for the burst goes once no more of it is coming.
  postCommitIfDue();
}

std::size_t TKSDKRequestPipeline::requestsOnTheirWay() {
  const double now = Platform::clock()->uptime();
  std::size_t due = 0;
  {
    std::lock_guard guard(delayedMutex_);
    while (due < delayed_.size() && isDue(delayed_[due], now)) ++due;
  }
  // Events waiting for the commit still hold their slot: counted once.
  const auto withoutSlot = [](const auto& entries) {
    return std::count_if(entries.begin(), entries.end(), [](const Uncommitted& entry) { return !entry.slot; });
  };
  return due + eventsInPreparation_ +
         static_cast<std::size_t>(withoutSlot(uncommitted_) + withoutSlot(waitingForCacheRoom_));
}

bool TKSDKRequestPipeline::bufferCanTakeMore() const {
  const auto& buffer = state_->networkBuffer;
  if (!buffer || buffer->size() > 0) return true;  // a bounded buffer drops what it cannot keep
  return buffer->elementCount() + eventsInPreparation_ < kUnboundedBufferBacklog;
}

void TKSDKRequestPipeline::preparationEnded() {
  auto ended = [weakSelf = weak_from_this()] {
    auto self = weakSelf.lock();
    if (!self) return;
    --self->eventsInPreparation_;
    self->prepareDueEvents();
  };
  if (state_->serial->isCurrent()) {
    ended();
  } else {
    state_->serial->async(std::move(ended));
  }
}

void TKSDKRequestPipeline::bufferHasRoom() {
  if (!waitingForBufferRoom_.load()) return;
  if (state_->networkBuffer->elementCount() > kUnboundedBufferBacklog / 2) return;
  if (!waitingForBufferRoom_.exchange(false)) return;
  state_->serial->async([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->prepareDueEvents();
  });
}

void TKSDKRequestPipeline::callServer(const std::string& name, std::optional<Value> values, TKSDKEventOptions options,
                                      Completion completion) {
  prepare(name, std::move(values), options, std::make_shared<CompletionHolder>(std::move(completion)));
}

std::uint64_t TKSDKRequestPipeline::recordCall(std::string_view name, const std::optional<Value>& values,
                                               TKSDKEventOptions options) {
  if (!journal_) return 0;
  std::string packed;
  packEvent(name, values, packed);
  return journal_->append(Platform::clock()->now(), static_cast<std::uint32_t>(options), packed);
}

void TKSDKRequestPipeline::sendRecorded(const std::string& name, std::optional<Value> values, TKSDKEventOptions options,
                                        std::uint64_t journalHandle, std::optional<double> calledAt) {
  auto holder = std::make_shared<CompletionHolder>(nullptr);
  if (journalHandle != 0) {
    holder->journal = journal_;
    holder->journalHandle.store(journalHandle);
  }
  prepare(name, std::move(values), options, std::move(holder), calledAt);
}

void TKSDKRequestPipeline::prepare(const std::string& name, std::optional<Value> values, TKSDKEventOptions options,
                                   std::shared_ptr<CompletionHolder> holder, std::optional<double> calledAt) {
  state_->assertOnSerialQueue();

  const auto [devKey, appleAppID, minTime] = state_->read([](const TKSDKFacadeState::Config& c) {
    return std::make_tuple(c.devKey, c.appleAppID, c.minTimeBetweenSessions);
  });
  if (devKey.empty()) {
    tklog("`trakelleDevKey` missing or empty. Aborting");
    std::printf("`trakelleDevKey` missing or empty.\n");
    (*holder)(std::nullopt, eventError(TKSDKError::Code::NoDevKey, TKSDKError::Message::NoDevKey));
    return;
  }
  if (appleAppID.empty()) {
    tklog("`appleAppID` missing or empty. Aborting");
    std::printf("`appleAppID` missing or empty.\n");
    (*holder)(std::nullopt, eventError(TKSDKError::Code::NoAppleAppID, TKSDKError::Message::NoAppleAppID));
    return;
  }

  // The touch object is no JSON: it travels as "tch_data", never inside "eventvalue".
  std::optional<Value> touch;
  std::optional<Value> plainValues = values;
  if (plainValues) {
    if (auto* dictionary = plainValues->getIf<Value::Dictionary>()) {
      if (const auto it = dictionary->find(kTouchKey); it != dictionary->end()) {
        touch = std::move(it->second);
        dictionary->erase(it);
      }
    }
  }
  const std::string eventValue = eventValueText(plainValues, options);
  const std::string key = eventKey(name, eventValue);

  const double now = calledAt.value_or(Platform::clock()->now());
  const double uptime = Platform::clock()->uptime();
  const std::optional<double> elapsed =
      state_->read([&](const TKSDKFacadeState::Config& c) { return c.lastEventTime.elapsed(key, uptime); });
  // A negative time (a clock that went back) is no proof of a recent request.
  if (elapsed && *elapsed >= 0 && *elapsed < static_cast<double>(minTime)) {
    if ((options & TKSDKEventMaskLaunchKind) == TKSDKEventOptionLaunch) {
      tklog("[WARNING] Skip launch");
      (*holder)(std::nullopt, eventError(TKSDKError::Code::EventTimeout, TKSDKError::Message::EventTimeout));
      return;
    }
    if (!has(options, TKSDKEventOptionSearchAdsLaunch)) {
      tklog("[WARNING] Recurring event `%@` called! May be filtered on backend", name);
    }
  }
  state_->write([&, limit = minTime](TKSDKFacadeState::Config& c) {
    c.lastEventTime.record(key, now, uptime, static_cast<double>(limit));
  });

  auto body = std::make_shared<Value::Dictionary>(bodyBuilder_.commonBody(isLaunch(options), now));

  bodyBuilder_.addEventFields(*body, name, values, plainValues, eventValue, touch, options);
  if (isLaunch(options) && has(options, TKSDKEventOptionFirstLaunch)) firstLaunchUnderWay_.store(true);
  identifierStep(options, std::move(body), std::move(holder));
}

// ---- identifier, main-queue and Facebook steps ----------------------------------------

void TKSDKRequestPipeline::identifierStep(TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                                          std::shared_ptr<CompletionHolder> completion) {
  state_->iAdClient->requestIDWithCompletionHandler(
      [weakSelf = weak_from_this(), options, body = std::move(body), completion = std::move(completion)](
          const TKSDKIdentifierAnswer& answer, bool queued) mutable {
        if (auto self = weakSelf.lock()) {
          self->identifierAnswered(answer, queued, options, std::move(body), std::move(completion));
        }
      });
}

void TKSDKRequestPipeline::identifierAnswered(const TKSDKIdentifierAnswer& answer, bool queued,
                                              TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                                              std::shared_ptr<CompletionHolder> completion) {
  if (answer.outcome) {
    tklog("%@", *answer.outcome);
    (*body)["load_framework_result"] = *answer.outcome;
  }
  (*body)["advertiserId"] = answer.identifier;
  (*body)["advertiserIdEnabled"] = answer.enabled;
  if (answer.status != TKSDKiAdClient::kStatusBeforeIOS14 && has(options, TKSDKEventMaskTrackingStatus)) {
    (*body)["att_status"] = answer.status;
  }
  if (queued) (*body)["meta"] = Value::Dictionary{{"att", Value::Dictionary{{"queued", true}}}};
  state_->write([&](TKSDKFacadeState::Config& c) { c.advertisingIdentifier = answer.identifier; });
  mainQueueStep(options, std::move(body), std::move(completion));
}

void TKSDKRequestPipeline::mainQueueStep(TKSDKEventOptions options, std::shared_ptr<Value::Dictionary> body,
                                         std::shared_ptr<CompletionHolder> completion) {
  // Only those that come straight back are waited for by a batch: the others may wait for
  // the social SDK's answer.
  const bool straightBack =
      !has(options, TKSDKEventOptionProcessStart | TKSDKEventOptionFirstLaunch | TKSDKEventOptionSearchAdsLaunch);
  if (straightBack) eventsInMainStep_.fetch_add(1);
  DispatchQueue::main()->async([weakSelf = weak_from_this(), options, straightBack, body = std::move(body),
                                completion = std::move(completion)]() mutable {
    auto self = weakSelf.lock();
    if (!self) return;
    TKSDKEventParameters::addBrightness(*body, TKSDKDevice::screenBrightness());

    auto facebook = std::make_shared<Value::Dictionary>();
    const auto& components = self->state_->components;
    setWhenPresent(*facebook, "fb_anon_id", components.facebook->retrievePersistedAnonymousID());

    // Back on the serial queue with whatever the Facebook step found.
    auto goOn = [weakSelf, options, straightBack, body, facebook, completion]() mutable {
      auto self = weakSelf.lock();
      if (!self) return;
      self->state_->serial->async([weakSelf, options, straightBack, body = std::move(body),
                                   facebook = std::move(facebook), completion = std::move(completion)]() mutable {
        auto self = weakSelf.lock();
        if (!self) return;
        if (straightBack) self->eventsInMainStep_.fetch_sub(1);
        for (auto& [key, value] : *facebook) (*body)[key] = std::move(value);
        auto slot = std::move(completion->slot);
        const std::uint64_t journalHandle = completion->journalHandle.load();
        // After the request is answered: conversion data follows every ordinary launch.
        auto afterSend = [weakSelf, options, completion = std::move(completion)](
                             const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
          if ((options & TKSDKEventMaskLaunchKind) == TKSDKEventOptionLaunch) {
            if (auto self = weakSelf.lock()) self->state_->components.conversionData->getConversionData();
          }
          (*completion)(result, error);
        };
        self->cacheAndQueue("", options, std::move(body), std::move(afterSend), std::move(slot), journalHandle);
        // Refused, or waiting for room in the cache: the batch may still be waiting for it.
        self->postCommitIfDue();
      });
    };

    if (straightBack) {
      goOn();
      return;
    }
    const auto [link, appLinkClass] = self->state_->read([](const TKSDKFacadeState::Config& c) {
      return std::make_pair(c.facebookDeferredAppLink, c.facebookAppLinkClass);
    });
    if (link && !link->empty()) {
      (*facebook)["fb_ddl"] = Value::Dictionary{{"link", *link}, {"ttr", "0"}};
      goOn();
    } else if (appLinkClass && !appLinkClass->empty()) {
      components.facebook->fetchFacebookDeferredAppLink(
          [weakSelf, facebook, goOn](std::optional<Value::Dictionary> result) mutable {
            if (result) {
              if (auto self = weakSelf.lock()) {
                const auto it = result->find("link");
                if (it != result->end() && it->second.isString() && it->second.size() > 0) {
                  self->state_->write(
                      [&](TKSDKFacadeState::Config& c) { c.facebookDeferredAppLink = *it->second.asString(); });
                }
              }
              (*facebook)["fb_ddl"] = std::move(*result);
            }
            goOn();
          });
    } else {
      goOn();
    }
  });
}

// ---- queueing --------------------------------------------------------------------------

void TKSDKRequestPipeline::executeRequest(std::string url, TKSDKEventOptions options,
                                          std::shared_ptr<Value::Dictionary> body, Completion completion) {
  cacheAndQueue(std::move(url), options, std::move(body), std::move(completion), nullptr);
}

void TKSDKRequestPipeline::cacheAndQueue(std::string url, TKSDKEventOptions options,
                                         std::shared_ptr<Value::Dictionary> body, Completion completion,
                                         std::shared_ptr<PreparationSlot> slot, std::uint64_t journalHandle) {
  state_->assertOnSerialQueue();
  if (state_->isStopped()) {
    tklog("Depends on `isStopTracking` request not sent");
    // Refused before it was cached: the installation's first launch is still to come.
    if (has(options, TKSDKEventOptionFirstLaunch)) firstLaunchUnderWay_.store(false);
    if (completion)
      completion(std::nullopt, eventError(TKSDKError::Code::StopTracking, TKSDKError::Message::StopTracking));
    return;
  }
  if (has(options, TKSDKEventOptionSearchAdsLaunch)) storeSearchAdsMarker(*body);
  auto record = std::make_shared<TKSDKEvent>(
      TKSDKEvent::eventWithParameters(std::move(body), std::move(url), std::string(contract::kSDKVersion), options));
  Uncommitted entry{std::move(record), std::move(completion), nullptr, std::move(slot), journalHandle};
  if (mustWaitForCacheRoom(options)) {
    waitingForCacheRoom_.push_back(std::move(entry));
    return;
  }
  cacheIntoBatch(std::move(entry));
}

void TKSDKRequestPipeline::cacheIntoBatch(Uncommitted entry) {
  // Group commit: every request cached before the commit block runs is made durable by
  // one sync, and none is queued before it. Claimed now, so a replay in between leaves
  // the new file alone.
  TKSDKEventCache::cacheEventDeferred(entry.record.get());
  if (entry.record->filePath()) {
    cacheFilesTowardsBuffer_.fetch_add(1);
    // Written: should the process die now, the file outlives it and the cache's replay
    // sends it, so the journal's must not.
    if (journal_) journal_->markCached(entry.journalHandle);
  }
  entry.claim = replay_->claim(*entry.record);
  uncommitted_.push_back(std::move(entry));
  postCommitIfDue();
}

void TKSDKRequestPipeline::postCommitIfDue() {
  if (uncommitted_.empty() || commitPosted_) return;
  // More of a burst is on its way: built in a turn already queued, or on its hop to the
  // main queue. The last of them posts it, or the one that fills a batch.
  const bool moreComing = nextPreparationPosted_ || eventsInMainStep_.load() > 0;
  if (uncommitted_.size() < kCommitBatch && moreComing) return;
  commitPosted_ = true;
  state_->serial->async([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->commitCachedRequests();
  });
}

// The files of a batch are written before the buffer takes the batch in, and so before the
// drops that make room for them; the files of dropped requests go a moment later, on the
// commit queue. A burst would find the cache full of files on their way out and leave its
// newest requests, the ones a full buffer keeps, without a file, where one request at a
// time would have found room. A request that finds the cache full while a batch ahead of it
// is still on its way into the buffer waits for the room that batch's drops make, in
// order; a cache full for good sends it on without a file.
// Waiting costs a sync per few requests, so an event with a buffer's worth of events still
// behind it, which they will drop unless it goes out first, takes the cache as it is.
bool TKSDKRequestPipeline::mustWaitForCacheRoom(TKSDKEventOptions options) {
  // Raised before the counts are read: room that comes after the look sees the flag.
  waitsForCacheRoom_.store(true);
  if (!waitingForCacheRoom_.empty()) return true;  // none passes those already waiting
  if (cacheRoomIsComing() && TKSDKEventCache::looksFull() && !isBoundToBeDropped(options)) return true;
  waitsForCacheRoom_.store(false);
  return false;
}

bool TKSDKRequestPipeline::isBoundToBeDropped(TKSDKEventOptions options) {
  const auto capacity = state_->networkBuffer->size();
  // Events waiting out their delay have the lowest rank: they drop only others of it.
  if (capacity <= 0 || (options & TKSDKEventMaskBufferPriority) != 0) return false;
  std::lock_guard guard(delayedMutex_);
  return delayed_.size() >= static_cast<std::size_t>(capacity);
}

bool TKSDKRequestPipeline::cacheRoomIsComing() const { return cacheFilesTowardsBuffer_.load() > 0; }

void TKSDKRequestPipeline::cacheRoomMayHaveCome() {
  if (!waitsForCacheRoom_.load() || cacheRoomRetryPosted_.exchange(true)) return;
  state_->serial->async([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->cacheWaitingRequests();
  });
}

void TKSDKRequestPipeline::cacheWaitingRequests() {
  state_->assertOnSerialQueue();
  cacheRoomRetryPosted_.store(false);
  while (!waitingForCacheRoom_.empty()) {
    if (cacheRoomIsComing() && TKSDKEventCache::looksFull()) return;  // the flag stays up
    auto entry = std::move(waitingForCacheRoom_.front());
    waitingForCacheRoom_.pop_front();
    cacheIntoBatch(std::move(entry));
  }
  waitsForCacheRoom_.store(false);
}

void TKSDKRequestPipeline::commitCachedRequests() {
  state_->assertOnSerialQueue();
  // Every batch passes the commit queue, even one without files, so batches are queued
  // in the order they were cached.
  commitPosted_ = false;
  commitQueue_->async([weakSelf = weak_from_this(), journal = journal_,
                       batch = std::exchange(uncommitted_, {})]() mutable {
    if (std::any_of(batch.begin(), batch.end(), [](const Uncommitted& entry) { return entry.record->filePath(); })) {
      TKSDKEventCache::commitWrites();
      // Durable now, against power loss too: the journal is done with them.
      if (journal) {
        for (const auto& entry : batch) {
          if (entry.record->filePath()) journal->retire(entry.journalHandle);
        }
      }
    }
    auto self = weakSelf.lock();
    if (!self) {
      handOver(batch);
      return;
    }
    self->state_->serial->async([weakSelf, batch = std::move(batch)]() mutable {
      if (auto self = weakSelf.lock()) {
        self->queueCommitted(std::move(batch));
      } else {
        handOver(batch);
      }
    });
  });
}

void TKSDKRequestPipeline::queueCommitted(std::vector<Uncommitted> batch) {
  state_->assertOnSerialQueue();
  const auto files = static_cast<std::size_t>(std::count_if(
      batch.begin(), batch.end(), [](const Uncommitted& entry) { return entry.record->filePath().has_value(); }));
  for (auto& entry : batch) {
    // Without a file the first launch counts once it is sent.
    if (has(entry.record->options(), TKSDKEventOptionFirstLaunch) && entry.record->filePath()) {
      storeFirstLaunchMarker();
    }
    if (has(entry.record->options(), TKSDKEventOptionSearchAdsLaunch) && entry.record->filePath()) {
      state_->identity->keepLaunchMark(TKSDKIdentity::LaunchMark::searchAdsLaunch);
    }
    queueRecord(std::move(entry.record), std::move(entry.completion), std::move(entry.claim), entry.journalHandle);
    entry.slot.reset();  // the event is queued: the next one may be built
  }
  // The batch's drops happen as the buffer takes it in, and their files are deleted on the
  // commit queue: behind both, all the room the batch makes has come at once, so waiting
  // requests are cached in batches, not one sync per file.
  if (files == 0) return;
  state_->networkBuffer->bufferQueue()->async([weakSelf = weak_from_this(), files] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->commitQueue_->async([weakSelf, files] {
      auto self = weakSelf.lock();
      if (!self) return;
      self->cacheFilesTowardsBuffer_.fetch_sub(files);
      self->cacheRoomMayHaveCome();
    });
  });
}

void TKSDKRequestPipeline::storeFirstLaunchMarker() {
  auto& storage = *state_->storage;
  if (!storage.TrakelleFirstLaunchTimestamp()) {
    storage.setTrakelleFirstLaunchTimestamp(formatString("%f", Platform::clock()->now()));
    state_->identity->keepLaunchMark(TKSDKIdentity::LaunchMark::firstLaunch);
  }
  firstLaunchUnderWay_.store(false);
}

Value::Dictionary TKSDKRequestPipeline::searchAdsMarker() {
  return Value::Dictionary{{"error", "ADClientErrorTrackingRestrictedOrDenied"}};
}

void TKSDKRequestPipeline::storeSearchAdsMarker(Value::Dictionary& body) {
  // The marker makes the search-ads launch once per installation, so it is stored only with
  // a launch that is on its way; later launches carry it, and so does this one.
  const Value::Dictionary marker = searchAdsMarker();
  auto& storage = *state_->storage;
  if (!storage.dictionaryForKey(TKSDKStorageKey::SearchAdsAttribution)) {
    // The keychain stands in for it only once the launch is safe (cached or answered): a
    // launch lost with its process is sent again by the next start.
    storage.setDictionary(marker, TKSDKStorageKey::SearchAdsAttribution);
  }
  if (!body.contains("tk_iad_data")) body["tk_iad_data"] = marker;
}

void TKSDKRequestPipeline::executeRequestWithEvent(std::shared_ptr<TKSDKEvent> event, Completion completion) {
  if (!event) return;
  auto claim = replay_->claim(*event);
  queueRecord(std::move(event), std::move(completion), std::move(claim));
}

void TKSDKRequestPipeline::queueRecord(std::shared_ptr<TKSDKEvent> event, Completion completion,
                                       std::shared_ptr<void> claim, std::uint64_t journalHandle) {
  auto holder = std::make_shared<CompletionHolder>(std::move(completion));
  holder->record = event;
  if (journalHandle != 0) {
    holder->journal = journal_;
    holder->journalHandle.store(journalHandle);
  }
  const std::string operationId = event->UUID();
  auto operation =
      TKSDKOperation::create(operationId, std::move(event), SendBlock{weak_from_this(), holder, std::move(claim)});
  state_->networkBuffer->addElement(std::move(operation));
}

void TKSDKRequestPipeline::requestLeftBuffer(const TKSDKOperation& operation) {
  const auto* block = operation.executionBlock().target<SendBlock>();
  if (!block) return;
  if (auto pipeline = block->pipeline.lock()) pipeline->bufferHasRoom();
  if (!block->completion) return;
  block->completion->retireRecord();  // dropped by the buffer's rule
  (*block->completion)(std::nullopt, TKSDKHTTPAnswer::requestFailed());
}

// ---- sending ---------------------------------------------------------------------------

void TKSDKRequestPipeline::sendStep(const std::shared_ptr<TKSDKOperation>& operation,
                                    const std::shared_ptr<CompletionHolder>& completion) {
  state_->assertOnSerialQueue();
  const auto& record = operation->userObject();
  if (!record) {
    operation->finishWithStatusCode(kStatusAnswered);
    return;
  }
  const TKSDKEventOptions options = record->options();
  auto& storage = *state_->storage;

  // Requests already in the buffer (or replayed, or rolled back) wait while stopped, and
  // their callers with them: they are still to be sent, after the switch is released or
  // from their files in a later run.
  if (state_->isStopped()) {
    tklog("Depends on `isStopTracking` request not sent");
    operation->finishWithStatusCode(kStatusRetry);
    return;
  }
  // Events wait for the installation's first launch, cached requests for a developer key;
  // the requests behind them go first.
  if (!bufferDelegate_->isReadyToSend(*operation)) {
    bufferDelegate_->holdBackUntilReady();
    operation->finishWithStatusCode(kStatusRetry);
    return;
  }
  if (isLaunch(options)) storage.setBool(true, TKSDKStorageKey::ReadyToSendEvents);

  auto& body = *record->parameters();
  const auto answer = state_->iAdClient->executeIDFARequest();
  body["advertiserId"] = answer.identifier;
  body["advertiserIdEnabled"] = answer.enabled;
  if (has(options, TKSDKEventMaskTrackingStatus) && answer.status != TKSDKiAdClient::kStatusBeforeIOS14) {
    body["att_status"] = answer.status;
  }
  bodyBuilder_.addMeta(*record);

  const auto [router, appleAppID, devKey] =
      state_->read([](const TKSDKFacadeState::Config& c) { return std::make_tuple(c.route, c.appleAppID, c.devKey); });
  // The cache never holds the key: every request takes the current one on its way out (a
  // file of an earlier version, written with its key, keeps that one only while there is
  // none).
  if (!devKey.empty()) body["dev_key"] = devKey;
  state_->httpClient->sendEvent(
      *record, *router, contract::kServerAPIVersion, appleAppID,
      [weakSelf = weak_from_this(), operation, completion](std::optional<Value::Dictionary> response,
                                                           std::optional<TKSDKError> error, std::int64_t statusCode) {
        auto self = weakSelf.lock();
        if (!self) {
          Platform::systemLog()->write("com.trakelle.lib", "TrakelleSDK", SystemLogLevel::Error,
                                       "Trakelle instance no longer exists! Contact support");
          // The service has it: its file must not make a later run send it again.
          if (statusCode != 0) TKSDKEventCache::deleteEvent(operation->userObject().get());
          if (statusCode != 0) completion->retireRecord();
          (*completion)(Value(Value::Dictionary{{"statusCode", statusCode}}), error);
          operation->finishWithStatusCode(statusCode != 0 ? kStatusAnswered : kStatusRetry);
          return;
        }
        self->responseReceived(operation, completion, response, error, statusCode);
      });
}

// ---- the answer ------------------------------------------------------------------------

void TKSDKRequestPipeline::responseReceived(const std::shared_ptr<TKSDKOperation>& operation,
                                            const std::shared_ptr<CompletionHolder>& completion,
                                            const std::optional<Value::Dictionary>& response,
                                            const std::optional<TKSDKError>& error, std::int64_t statusCode) {
  const auto& record = operation->userObject();
  const TKSDKEventOptions options = record->options();
  if (response) handleEventResponse(*response);

  // Whichever attempt gets here first reports: the caller hears of a transport failure
  // once, and of a request that waited (for a launch, or the stop switch) when it is sent.
  Value::Dictionary result{{"statusCode", statusCode}};
  if (has(options, TKSDKEventOptionValidateAndLog)) result["result"] = response.value_or(Value::Dictionary{});
  if (!error || statusCode != 0) completion->retireRecord();  // answered
  (*completion)(Value(std::move(result)), error);

  // Any HTTP status is an answer: counted, never sent again. Only a failure without one is
  // worth another try.
  if (error && statusCode == 0) {
    if (mayHaveReachedTheService(*error)) bufferDelegate_->noteUnansweredAttempt();
    operation->finishWithStatusCode(kStatusRetry);
    return;
  }
  auto& storage = *state_->storage;
  if (isLaunch(options)) {
    storage.incrementLaunchCnt();
  } else if (has(options, TKSDKEventOptionAdRevenue)) {
    storage.incrementAdRevenueCnt();
  } else if (has(options, TKSDKEventOptionAdImpression)) {
    storage.incrementAdImpressionCnt();
  } else {
    storage.incrementInAppCnt();
  }
  if (has(options, TKSDKEventOptionSearchAdsLaunch)) {
    state_->identity->keepLaunchMark(TKSDKIdentity::LaunchMark::searchAdsLaunch);
  }
  if (has(options, TKSDKEventOptionFirstLaunch)) {
    storeFirstLaunchMarker();
    state_->performance->stop("first_launch.net");
    const auto [appId, devKey] =
        state_->read([](const TKSDKFacadeState::Config& c) { return std::make_pair(c.appleAppID, c.devKey); });
    state_->components.reinstall->requestReinstallDate(appId, devKey, state_->identity->getTrakelleUID(),
                                                       state_->keychain);
  }
  operation->finishWithStatusCode(kStatusAnswered);
}

void TKSDKRequestPipeline::handleEventResponse(const Value::Dictionary& response) {
  // The service's answer is outside input: a key of an unexpected type is skipped, not
  // trusted.
  const auto integerAt = [&](std::string_view key) -> std::optional<std::int64_t> {
    const auto it = response.find(key);
    if (it == response.end()) return std::nullopt;
    if (!it->second.isNumber() && !it->second.isString() && !it->second.isBool()) {
      tklog("[HTTP] Response key `%@` ignored: unexpected type", key);
      return std::nullopt;
    }
    return it->second.asInt64().value_or(0);
  };
  const auto stringAt = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = response.find(key);
    if (it == response.end()) return std::nullopt;
    if (!it->second.isString()) {
      tklog("[HTTP] Response key `%@` ignored: unexpected type", key);
      return std::nullopt;
    }
    return *it->second.asString();
  };

  if (const auto monitor = integerAt("monitor")) {
    if (auto proxy = state_->components.diagnostics->proxyClient()) proxy->setLoggerOption(*monitor == 1 ? 1 : 0);
  }
  if (const auto background = integerAt("send_background")) {
    state_->write([&](TKSDKFacadeState::Config& c) { c.isBackgroundRequestEnabled = *background == 1; });
  }
  auto& storage = *state_->storage;
  if (auto domain = stringAt("wp_domain")) storage.setString(std::move(domain), TKSDKStorageKey::WaypathDomain);
  if (auto version = stringAt("wp_ver")) storage.setString(std::move(version), TKSDKStorageKey::WaypathVersion);
  // A scheme that is nothing but white space could never open the app.
  if (auto scheme = stringAt("wp_scheme"); scheme && scheme->find_first_not_of(" \t\n\r\f\v") != std::string::npos) {
    storage.setString(std::move(scheme), TKSDKStorageKey::WaypathScheme);
  }
}

// ---- replay ----------------------------------------------------------------------------

void TKSDKRequestPipeline::replayCachedRequests() {
  state_->serial->async([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->replayOnQueue();
  });
}

void TKSDKRequestPipeline::stopSwitchReleased() {
  replayCachedRequests();
  bufferDelegate_->resume();
}

void TKSDKRequestPipeline::developerKeySet() {
  bufferDelegate_->resume();
  // Recorded events are built only once a key is there to send them with.
  state_->serial->async([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->replayJournalOnQueue();
  });
}

std::size_t TKSDKRequestPipeline::journalOpenRecords() const { return journal_ ? journal_->openRecords() : 0; }

void TKSDKRequestPipeline::replayOnQueue() {
  for (auto& record : replay_->takeRecordsToReplay()) {
    auto completion = TKSDKRequestHandOver::take(*record);
    executeRequestWithEvent(std::move(record), std::move(completion));
  }
  TKSDKRequestHandOver::failThoseWithoutAFile();
  replayJournalOnQueue();
}

void TKSDKRequestPipeline::replayJournalOnQueue() {
  state_->assertOnSerialQueue();
  // Like the cache's replay, not while stopped nor before the key and the id are set: the
  // records wait for a later call.
  if (!journal_ || !passesChecks()) return;
  auto entries = journal_->takeForReplay();
  if (entries.empty()) return;
  tklog("[JOURNAL] %@", formatString("%@ event(s) an earlier run logged and did not cache are sent now",
                                     std::to_string(entries.size())));
  // Ahead of every event of this run, in their own order, due at once: they have waited
  // out their delay in the earlier run.
  std::deque<DelayedEvent> replayed;
  std::string packed;
  const double now = Platform::clock()->now();
  for (auto& entry : entries) {
    // Its checksum holds, yet its time is no time a call was made at: built, it would put
    // that on the wire.
    if (!TKSDKJournal::isPlausibleCallTime(entry.calledAt, now)) {
      tklog("[JOURNAL] %@", formatString("An earlier run's event with an implausible time (%@) is dropped",
                                         formatString("%f", entry.calledAt)));
      journal_->retire(entry.handle);
      continue;
    }
    // Ad revenue and impressions were handed to the pipeline as built requests, not as
    // events in their delay: they are built the same way again, with their own kind.
    if (entry.options == (TKSDKEventOptionInAppEvent | TKSDKEventOptionAdRevenue) ||
        entry.options == (TKSDKEventOptionInAppEvent | TKSDKEventOptionAdImpression)) {
      auto [name, values] = unpackEvent(entry.packed);
      sendRecorded(name, std::move(values), static_cast<TKSDKEventOptions>(entry.options), entry.handle,
                   entry.calledAt);
      continue;
    }
    packed += entry.packed;
    replayed.push_back({0.0, DueEvent{entry.packed.size(), nullptr, {}, entry.handle, entry.calledAt}});
  }
  {
    std::lock_guard guard(delayedMutex_);
    packedEvents_.insert(packedEvents_.begin(), packed.begin(), packed.end());
    delayed_.insert(delayed_.begin(), std::make_move_iterator(replayed.begin()),
                    std::make_move_iterator(replayed.end()));
  }
  prepareDueEvents();
}

Value::Dictionary TKSDKRequestPipeline::buildCommonBody(bool launch, double now) {
  return bodyBuilder_.commonBody(launch, now);
}

}  // namespace trakelle
