/*
 * Connects the conversion-value engine to storage, the network, a timer and app events.
 * SKAdNetwork() builds the engine on first use and answers null while the client is switched off,
 * which the other methods take as nothing to do or answer with a fixed default. Rules come from
 * storage or, when none are kept, from a request; didUpdateSKAN then turns the status of a
 * configuration into starting or stopping the timer. Timer, launch and background triggers share
 * one value request, which leaves its outcome in storage for the next request to report. Callbacks
 * that need the controller hold it weakly, so it can go away while an answer is pending.
 */
#include "skan/TKSDKSKANController.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKPerformance.h"
#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/data/Format.h"
#include "platform/device/Device.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URL.h"
#include "platform/time/Clock.h"
#include "request/TKSDKEvent.h"
#include "common/TKSDKEventOptions.h"
#include "request/TKSDKRouter.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"
#include "device/TKSystemInfo.h"
#include "skan/TKSDKReengagement.h"
#include "skan/TKSDKSKANMonitoringReport.h"
#include "skan/TKSDKSKANUtils.h"
#include "skan/TKSDKSKAdNetwork.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "skan/TKSDKTimer.h"
#include "storage/TKSDKStorageProtocol.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKHTTPClientProtocol.h"
#include "transport/TKSDKOperation.h"

namespace trakelle {

namespace {

constexpr double kRulesTimeout = 5;
constexpr double kConversionValueTimeout = 4;
// Platform error 10 ("unknown") says nothing the service could act on.
constexpr std::int64_t kUndefinedErrorCode = 10;

// One flag for the whole process, so several controllers together still send a single rules
// request until resetOnceGuards clears it.
std::atomic<bool>& rulesRequested() {
  static std::atomic<bool> requested{false};
  return requested;
}

// Whether this process has had a launch-type value request since its last background one;
// touched only on the work queue.
bool& foregroundMarker() {
  static bool marker = false;
  return marker;
}

// Absent and empty text both become the word "null", so no URL parameter is left blank.
std::string textOrNull(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : std::string("null");
}

}  // namespace

// The controller must be owned by a shared_ptr, because its callbacks are built from
// weak_from_this(). The constructor runs before that ownership exists, so nothing that needs a
// weak pointer to the controller belongs there.
std::shared_ptr<TKSDKSKANController> TKSDKSKANController::make(TKSDKSKANHost host) {
  return std::make_shared<TKSDKSKANController>(Passkey{}, std::move(host));
}

TKSDKSKANController::TKSDKSKANController(Passkey, TKSDKSKANHost host) : host_(std::move(host)) {}

void TKSDKSKANController::resetOnceGuards() { rulesRequested().store(false); }

// The switch and the platform are checked on each call, not just when the engine is built: an
// engine that already exists is kept but hidden while the client is disabled, and the same one
// comes back afterwards.
std::shared_ptr<TKSDKSKAdNetwork> TKSDKSKANController::SKAdNetwork() {
  if (host_.isDisabled() || TrakelleUtils::isNotSKANSupportedPlatform()) return nullptr;
  std::shared_ptr<TKSDKSKAdNetwork> engine;
  {
    // The lookup and the creation share one lock, so two threads calling for the first time cannot
    // each build an engine.
    std::lock_guard lock(mutex_);
    if (engine_) return engine_;
    engine_ = std::make_shared<TKSDKSKAdNetwork>(host_.queue, host_.storage, weak_from_this());
    engine = engine_;
  }
  // Only the call that built the engine gets here, so the stored rules are queued for loading once
  // per engine. The load is asynchronous: the caller may hold the engine before the rules are in
  // it. An empty storage is passed on as nullopt, and the engine answers with a status for that
  // too.
  host_.queue->async([weak = std::weak_ptr<TKSDKSKAdNetwork>(engine), storage = host_.storage] {
    auto engine = weak.lock();
    if (!engine) return;
    const auto stored = storage->skRules();
    const auto status = engine->didReceiveConfiguration(stored ? std::optional<Value>(Value(*stored)) : std::nullopt);
    tklog("[SKAd] Loaded configuration: %zu\n", status);
  });
  return engine;
}

std::shared_ptr<TKSDKTimer> TKSDKSKANController::SKANTimer() const {
  std::lock_guard lock(mutex_);
  return _SKANTimer;
}

// ---- the engine through the seam -------------------------------------------------------

std::optional<std::int64_t> TKSDKSKANController::registerAppForAdNetworkAttribution() {
  // Nothing means there is no engine, which a caller can tell apart from a value or a negative
  // result that the engine returned.
  auto engine = SKAdNetwork();
  if (!engine) return std::nullopt;
  return engine->registerAppForAdNetworkAttribution();
}

bool TKSDKSKANController::isS2SModeEnabled() {
  auto engine = SKAdNetwork();
  return engine && engine->isS2SModeEnabled();
}

std::int64_t TKSDKSKANController::willUpdateConversionValue(const std::string& name,
                                                            const std::optional<Value>& values) {
  auto engine = SKAdNetwork();
  if (!engine) return 0;
  return engine->willUpdateConversionValueWithName(name, values);
}

// Without an engine the window counts as expired, so that callers stop measuring rather than wait
// for a window that cannot open.
bool TKSDKSKANController::isSKWindowExpired() {
  auto engine = SKAdNetwork();
  return !engine || engine->isSKWindowExpired();
}

// ---- the rule set ----------------------------------------------------------------------

void TKSDKSKANController::willResolveSKRules() {
  if (!SKAdNetwork()) return;
  const auto stored = host_.storage->skRules();
  // Any non-empty stored rule set ends the search here, so the network is asked only when there is
  // nothing to work with.
  if (stored && !stored->empty()) return;
  const auto gate = TrakelleUtils::releaseDateMatchWith(host_.installDate());
  if ((gate & TrakelleUtils::kReleaseDateSKRules) == 0) return;
  if (host_.APIGateway() != 6) return;
  // Tested last on purpose: exchange sets the flag as it reads it, so a call turned away by an
  // earlier check leaves it clear and a later call can still send the request.
  if (rulesRequested().exchange(true)) return;
  sendRulesRequest();
}

void TKSDKSKANController::sendRulesRequest() {
  const std::string appId = host_.appleAppID();
  const std::string devKey = host_.devKey();
  const std::string currency = host_.currencyCode();
  const std::string uid = host_.uid();
  if (appId.empty() || devKey.empty()) {
    tklog("[SKAd] SKRules request not sent: missing appleAppID or trakelleDevKey\n");
    return;
  }
  const std::string timestamp = formatString("%.0f", Platform::clock()->now() * 1000.0);
  // The timestamp is in whole milliseconds, for example "1700000000500" for a clock of
  // 1700000000.5. The same string is signed and sent as Tk-Timestamp, so it must come from one
  // clock reading. The signed text takes the uid and currency as they are, while the URL replaces
  // empty ones with "null".
  const std::string signature = TrakelleUtils::hmacSHA256(timestamp + "id" + appId + uid + currency, devKey);
  const std::string url =
      host_.router()->skRulesURL(textOrNull(uid), textOrNull(appId), textOrNull(currency), contract::kSDKVersion,
                                 textOrNull(Platform::device()->systemVersion()));

  auto event = std::make_shared<TKSDKEvent>(std::make_shared<Value::Dictionary>(), std::nullopt, std::string(),
                                            TKSDKEventOptionSKRules);
  const std::weak_ptr<TKSDKSKANController> weakSelf = weak_from_this();
  // The request runs as an operation from the buffer, not straight away. Each path through the
  // block and its answer handler ends in finishWithStatusCode; a new early return has to do the
  // same, or the operation stays unfinished.
  auto operation = TKSDKOperation::create(
      "SKAD-" + TKSDKSKANUtils::newUUIDString(), event,
      [weakSelf, url, timestamp, signature](const std::shared_ptr<TKSDKOperation>& operation) {
        auto self = weakSelf.lock();
        if (!self) {
          operation->finishWithStatusCode(1);
          return;
        }
        self->host_.httpClient->requestWithURL(
            [url] { return URL::parse(url); },
            [timestamp, signature](URLRequest request) {
              request.setValue(timestamp, "Tk-Timestamp");
              request.setValue(signature, "Authorization");
              request.setTimeoutInterval(kRulesTimeout);
              return request;
            },
            "GET", std::nullopt, 0, true, true,
            [weakSelf, operation](std::optional<Value::Dictionary> result, Value::Dictionary info,
                                  std::optional<TKSDKError> error) {
              // The controller may be gone by now. The rest still runs without it, since the
              // operation has to be finished in any case; only the rules and the status report are
              // lost.
              auto self = weakSelf.lock();
              Value::Dictionary report;
              const auto status = info.find(TKSDKHTTPResponseInfo::kStatusCode);
              report["statusCode"] = status != info.end() ? status->second : Value(0);
              const auto text = info.find(TKSDKHTTPResponseInfo::kDataString);
              if (text != info.end()) report["rule"] = text->second;
              if (error) {
                report["error"] = error->description();
                tklog("[SKAd] Request Error: %@, %@\n", error->description(), Value(info));
              } else if (result) {
                auto engine = self ? self->SKAdNetwork() : nullptr;
                // A missing engine is reported with the same status as an unusable dictionary,
                // because the answer could not be applied.
                const std::int64_t applied =
                    engine ? engine->didReceiveConfiguration(Value(*result)) : TKSDKSKAdNetworkStatus::BadDictionary;
                report["status"] = applied;
                tklog("[SKAd] didReceiveConfiguration: %zu, %@\n", applied, Value(*result));
              } else {
                report["error"] = "Unhandled behavior";
                tklog("[SKAd] Unhandled behavior\n");
              }
              if (self) self->host_.performance->setInfo(Value(std::move(report)), "sk_api_status");
              operation->finishWithStatusCode(1);
            });
      });
  host_.buffer->addElement(std::move(operation));
}

// Both applied results try to start the timer, whether the rules were cached or new;
// willStartConversionValueTimer then checks the window and the mode itself. A locked window stops
// the timer, while the first three results leave a running one as it is.
void TKSDKSKANController::didUpdateSKAN(std::int64_t configurationStatus) {
  switch (configurationStatus) {
    case TKSDKSKAdNetworkStatus::AlreadyLoaded: tklog("[SKAd] SKAd Rule already loaded\n"); break;
    case TKSDKSKAdNetworkStatus::BadDictionary: tklog("[SKAd] Nil or bad dictionary\n"); break;
    case TKSDKSKAdNetworkStatus::NoRules: tklog("[SKAd] No SKRules key\n"); break;
    case TKSDKSKAdNetworkStatus::CachedApplied:
      tklog("[SKAd] Cached configuration applied\n");
      willStartConversionValueTimer();
      break;
    case TKSDKSKAdNetworkStatus::WindowLocked:
      tklog("[SKAd] Conversion window locked\n");
      cancelTimerOnQueue();
      break;
    case TKSDKSKAdNetworkStatus::NewApplied:
      tklog("[SKAd] New configuration applied from internet\n");
      willStartConversionValueTimer();
      break;
    default: break;
  }
}

// ---- server-side values ------------------------------------------------------------------

void TKSDKSKANController::willRequestConversionValueAndUpdate(std::int64_t type, const std::string& sessionCount,
                                                              double sessionDuration) {
  if (!Platform::device()->isOperatingSystemAtLeastVersion({14, 0, 0})) {
    tklog("Unsupported platform");
    return;
  }
  const std::weak_ptr<TKSDKSKANController> weakSelf = weak_from_this();
  switch (type) {
    // A timer tick has nothing waiting on its end, so its completion is empty.
    case kTypeTimer: requestConversionValue(type, sessionCount, sessionDuration, [] {}); break;
    case kTypeBackground:
      // The background task is begun on the queue, before the request, to ask the system for time
      // until the answer has been handled.
      host_.queue->async([weakSelf, queue = host_.queue, sessionCount, sessionDuration] {
        auto self = weakSelf.lock();
        if (!self) return;
        // The id is read and written on this queue only: the expiration handler runs on the
        // main queue and comes over here to end the task, while the answer may be arriving.
        auto task = std::make_shared<BackgroundTaskIdentifier>(UIBackgroundTaskInvalid);
        // Runs from the answer or from the expiration handler, whichever comes first, and possibly
        // from both. The exchange leaves the invalid id behind, so the second run finds nothing to
        // end and the task is ended once.
        auto endTask = [task] {
          const BackgroundTaskIdentifier ending = std::exchange(*task, UIBackgroundTaskInvalid);
          if (ending != UIBackgroundTaskInvalid) Application::shared().endBackgroundTask(ending);
        };
        *task = Application::shared().beginBackgroundTask("SKAN conversion value",
                                                          [queue, endTask] { queue->async(endTask); });
        // endTask is the completion, so it also runs when requestConversionValue decides to send
        // nothing, and the task is not held until it expires.
        self->requestConversionValue(kTypeBackground, sessionCount, sessionDuration, endTask);
      });
      break;
    // A launch request waits its turn in the buffer, unlike the other two types, and its operation
    // finishes only when requestConversionValue calls the completion.
    case kTypeLaunch: {
      auto event = std::make_shared<TKSDKEvent>(std::make_shared<Value::Dictionary>(), std::nullopt, std::string(),
                                                TKSDKEventOptionConversionValue);
      host_.buffer->addElement(TKSDKOperation::create(
          "SKAD-s2s-launch", event,
          [weakSelf, sessionCount, sessionDuration](const std::shared_ptr<TKSDKOperation>& operation) {
            auto self = weakSelf.lock();
            if (!self) {
              operation->finishWithStatusCode(1);
              return;
            }
            self->requestConversionValue(kTypeLaunch, sessionCount, sessionDuration,
                                         [operation] { operation->finishWithStatusCode(1); });
          }));
      break;
    }
    default: tklog("Unhandled behaviour"); break;
  }
}

// Sends one signed request for a conversion value and hands the answer to the engine. The
// completion is called once on each path: when a check fails, when the controller has gone, and
// after success or error. Callers rely on that to end a background task or an operation.
void TKSDKSKANController::requestConversionValue(std::int64_t type, const std::string& sessionCount,
                                                 double sessionDuration, std::function<void()> completion) {
  const auto gate = TrakelleUtils::releaseDateMatchWith(host_.installDate());
  auto engine = SKAdNetwork();
  // The engine must exist, be in S2S mode and be measuring, the install date must pass the gate,
  // and the engine must agree to an update. The engine is asked that last, only once everything
  // else allows a request.
  if (!engine || !engine->isS2SModeEnabled() || !engine->isMeasuring() ||
      (gate & TrakelleUtils::kReleaseDateConversionValues) == 0 || !engine->shouldUpdateS2SConversionValue()) {
    completion();
    return;
  }
  const std::string appId = host_.appleAppID();
  const std::string uid = host_.uid();
  const std::string devKey = host_.devKey();
  // This one reading goes into the signature, the header, the URL and, as a number, into the
  // engine when the answer arrives, so all four name the same request.
  const std::string timestamp = formatString("%.0f", TKSDKSKANUtils::nowMilliseconds());
  const std::string requestUUID = TKSDKSKANUtils::newUUIDString();
  const std::string signature = TrakelleUtils::hmacSHA256(timestamp + "id" + appId + uid, devKey);

  std::string trigger;
  bool& marker = foregroundMarker();
  // The marker separates a first launch request from a repeated one. Launch, launch, background,
  // launch gives "fg", "fc", "bg", "fg": the first sets the marker, the second finds it set, and
  // the background request clears it. A timer request neither reads its trigger from the marker
  // nor changes it.
  if (marker && type == kTypeLaunch) {
    trigger = "fc";
  } else if (type == kTypeTimer) {
    trigger = "timer";
  } else if (type == kTypeBackground) {
    trigger = "bg";
    marker = false;
  } else {
    trigger = "fg";
    marker = true;
  }

  auto& storage = *host_.storage;
  const std::int64_t previousCode = storage.previousResponseStatusCode();
  const auto bundle = Platform::mainBundle();
  const auto systemInfo = TKSystemInfo::getSystemInfo();
  const auto model = systemInfo.find("device_model");
  // The values are matched by position, and nearly all are plain strings, so swapping two would
  // still compile and send each under the wrong name. The session duration is given for background
  // requests only; a previous status code of 0 or below is sent as "null".
  TKSDKRouter::ConversionValueURLParams params{
      textOrNull(uid),
      textOrNull(appId),
      trigger,
      textOrNull(sessionCount),
      std::to_string(storage.inAppCnt()),
      timestamp,
      textOrNull(storage.SKS2SPreviousResponseTime()),
      textOrNull(storage.SKS2SPreviousUpdateTime()),
      textOrNull(storage.SKPreviousUpdateConversionValueStatus()),
      previousCode > 0 ? std::to_string(previousCode) : std::string("null"),
      type == kTypeBackground ? formatString("%0.0f", sessionDuration) : std::string("null"),
      textOrNull(Platform::device()->systemVersion()),
      std::string(contract::kSDKVersion),
      textOrNull(bundle ? bundle->bundleIdentifier() : std::nullopt),
      textOrNull(model != systemInfo.end() ? model->second.asString() : std::nullopt),
      requestUUID,
  };
  const std::string url = host_.router()->conversionValueURL(params);
  if (type != kTypeTimer) tklog("[SKAd] S2S URL: %@\n", url);

  const std::weak_ptr<TKSDKSKANController> weakSelf = weak_from_this();
  host_.httpClient->requestWithURL(
      [url] { return URL::parse(url); },
      [timestamp, signature](URLRequest request) {
        request.setValue(timestamp, "Tk-Timestamp");
        request.setValue(signature, "Authorization");
        request.setTimeoutInterval(kConversionValueTimeout);
        return request;
      },
      "GET", std::nullopt, 0, true, true,
      [weakSelf, type, timestamp, requestUUID, completion = std::move(completion)](
          std::optional<Value::Dictionary> result, Value::Dictionary info, std::optional<TKSDKError> error) {
        auto self = weakSelf.lock();
        if (!self) {
          completion();
          return;
        }
        auto& storage = *self->host_.storage;
        const auto status = info.find(TKSDKHTTPResponseInfo::kStatusCode);
        // Written before the outcome is looked at, so failed requests are recorded as well. An
        // answer without a status code stores 0, which the next request sends as "null".
        storage.setPreviousResponseStatusCode(status != info.end() ? status->second.asInt64().value_or(0) : 0);
        if (error) {
          if (type != kTypeTimer) tklog("[SKAd] S2S Request Error: %@, %@\n", error->description(), Value(info));
        } else if (result) {
          // The response time is stored before the engine works on the answer and the update time
          // after it, so the next request can report the two moments separately. An error changes
          // neither.
          storage.setSKS2SPreviousResponseTime(formatString("%.0f", TKSDKSKANUtils::nowMilliseconds()));
          // Stands when the client was switched off between the request and the answer: the result
          // is then stored as NoRule and no value is handed over.
          std::int64_t applied = TKSDKSKAdNetworkResult::NoRule;
          if (auto engine = self->SKAdNetwork()) {
            // The engine gets the time the request was made, in milliseconds, not the time the
            // answer came. stoll can read it because the string was printed above as a whole
            // number.
            applied = engine->willUpdateConversionValueWithName("tksdk_s2s_upcv", std::stoll(timestamp), requestUUID,
                                                                Value(*result));
          }
          storage.setSKPreviousUpdateConversionValueStatus(std::to_string(applied));
          storage.setSKS2SPreviousUpdateTime(formatString("%.0f", TKSDKSKANUtils::nowMilliseconds()));
          if (type != kTypeTimer) {
            tklog("[SKAd] S2S Request Result: %@, conversionValue status: %zd\n", Value(*result), applied);
          }
        }
        // Called after the storage writes, so the background task or operation that waits on it
        // covers them too.
        completion();
      });
}

// ---- the timer -----------------------------------------------------------------------------

void TKSDKSKANController::willStartConversionValueTimer() {
  // The engine is consulted before mutex_ is taken below, because SKAdNetwork() locks the same
  // mutex. Keep engine calls out of the locked part.
  auto engine = SKAdNetwork();
  if (!engine) return;
  const double interval = engine->inAppFrequencyDelay();
  if (engine->isSKWindowExpired()) {
    tklog("[SKAN Timer] disabled, SK window expired\n");
    return;
  }
  if (!engine->isS2SModeEnabled()) {
    tklog("[SKAN Timer] disabled, S2S mode disabled\n");
    return;
  }
  std::lock_guard lock(mutex_);
  // A running timer is kept with the interval it was created with; a new interval takes effect
  // only after a cancel and a new start.
  if (_SKANTimer) {
    tklog("[SKAN Timer] already started!\n");
    return;
  }
  const std::weak_ptr<TKSDKSKANController> weakSelf = weak_from_this();
  // The controller owns the timer and the timer owns this block, so a strong pointer here would
  // keep both alive for good.
  _SKANTimer = TKSDKTimer::timerWithBlock(
      [weakSelf] {
        auto self = weakSelf.lock();
        if (!self) return;
        const std::string sessionCount = std::to_string(self->host_.storage->sessionCnt());
        auto engine = self->SKAdNetwork();
        // The window and the switch are checked again on each tick, since either can change long
        // after the timer was started. If the engine is gone the timer cancels itself, and it
        // takes a new call to willStartConversionValueTimer to bring it back.
        if (engine && engine->isSKWindowExpired()) {
          // Nothing can be measured after the window: the timer has no more work.
          tklog("[SKAN Timer] disabled, SK window expired\n");
          self->cancelTimerOnQueue();
        } else if (engine) {
          self->willRequestConversionValueAndUpdate(kTypeTimer, sessionCount, 0);
        } else {
          tklog("[SKAN Timer] SKAdNetwork is disabled cancelling timer\n");
          self->cancelTimerOnQueue();
        }
      },
      host_.queue, interval, "SKAN Timer");
  if (_SKANTimer) _SKANTimer->resume();
}

// Runs on the caller's thread and does not move to the queue itself. The timer is taken out of the
// member under the lock and cancelled outside it, so of two callers at once only one gets the
// timer, and cancel() never runs with the mutex held. Calling it without a timer just logs.
void TKSDKSKANController::cancelTimerOnQueue() {
  std::shared_ptr<TKSDKTimer> timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::exchange(_SKANTimer, nullptr);
  }
  tklog("[SKAN Timer] cancelling\n");
  if (timer) timer->cancel();
}

void TKSDKSKANController::cancelConversionValueTimer() {
  // Called from the will-terminate notification too: stop the timer at once, and log on
  // the queue as everything else here does.
  cancelTimerOnQueue();
}

void TKSDKSKANController::didChangeSKAdNetworkDisabled(bool disabled) {
  // Queued, so that the timer and the kept tag are changed on the queue where openings store their
  // tags.
  host_.queue->async([weakSelf = weak_from_this(), disabled] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (disabled) {
      self->cancelTimerOnQueue();
      // A window kept from before would be measured again once switched back on.
      TKSDKReengagement::forget(*self->host_.storage);
    } else {
      // Switching on does not start the timer unconditionally: the window must still be open and
      // the rules in S2S mode.
      self->willStartConversionValueTimer();
    }
  });
}

// ---- re-engagement openings ------------------------------------------------------------

void TKSDKSKANController::didOpenWithUniversalLink(const std::string& link) {
  // Only systems from 18.4 on open the app with a re-engagement's tag the client can hand
  // back; on older ones a link must not even bring the engine up.
  if (!Platform::device()->isOperatingSystemAtLeastVersion({18, 4, 0})) return;
  // The link is copied into the block, because the caller's string may be gone when the queue gets
  // to it.
  host_.queue->async([weakSelf = weak_from_this(), link] {
    auto self = weakSelf.lock();
    // Switched off, the client hands no value to either framework, so it keeps no tag either.
    if (!self || !self->SKAdNetwork()) return;
    // Read anew for each opening, so no settings are held between openings.
    const auto settings = TKSDKReengagementSettings::fromBundle(Platform::mainBundle().get());
    const auto tag = TKSDKReengagement::tagInLink(link, settings);
    if (!tag) return;
    auto& storage = *self->host_.storage;
    // The end is fixed at the opening: with no lifetime set and a stored "wi" of 24, it is now +
    // 86400 seconds. A later opening overwrites both the tag and the end, so windows replace each
    // other and do not add up.
    TKSDKReengagement::remember(storage, *tag, Platform::clock()->now() + settings.windowLength(storage));
    tklog("[SKAd] Re-engagement opening: conversion values go to AdAttributionKit with its tag\n");
  });
}

// ---- reports -------------------------------------------------------------------------------

void TKSDKSKANController::didFailToUpdateConversionValue(std::int64_t value, double cvReqDeviceTs,
                                                         const TKSDKError& error) {
  // Returns before a report is built, so this code is logged on the device and goes no further.
  if (error.code() == kUndefinedErrorCode) {
    tklog("[SKAd] Undefined error with code: %zd\n", error.code());
    return;
  }
  auto engine = SKAdNetwork();
  // A failure can be reported after the client was switched off; with no engine to ask, the mode
  // reads "undefined".
  const TKSDKSKANErrorReport report(value, cvReqDeviceTs, engine ? engine->mode() : std::string("undefined"),
                                    host_.installDateText(), host_.uid(), host_.appleAppID(),
                                    std::string(contract::kSDKVersion), osVersion(), error);
  tklog("[SKAd] Error report: %@\n", tksdk_stringify(Value(report.dictionary())));
  willSendTKSDKReport(report);
}

// Sends a report whether or not there was an error, and does not filter on the error code as
// didFailToUpdateConversionValue does. It leaves through the same sender, so it gets the same
// address and the same kind of signature.
void TKSDKSKANController::didUpdatePostbackConversionValueWithReport(const Value::Dictionary& platformReport,
                                                                     const std::string& requestUUID,
                                                                     double cvReqDeviceTs,
                                                                     const std::optional<TKSDKError>& error) {
  auto engine = SKAdNetwork();
  const TKSDKSKANMonitoringReport report(
      platformReport, requestUUID, cvReqDeviceTs, engine ? engine->mode() : std::string("undefined"),
      host_.installDateText(), host_.uid(), host_.appleAppID(), std::string(contract::kSDKVersion), osVersion(), error);
  tklog("[SKAd] Monitoring report payload: %@\n", tksdk_stringify(Value(report.dictionary())));
  willSendTKSDKReport(report);
}

void TKSDKSKANController::willSendTKSDKReport(const TKSDKSKANErrorReport& report) {
  // The signed text is the report's own timestamp, app id and trakelleId joined with nothing
  // between them; the GET requests put "id" after the timestamp. Taking all three from the report
  // keeps the signature in step with what the report holds.
  const std::string signature = TrakelleUtils::hmacSHA256(
      std::to_string(report.timestamp()) + report.appId() + report.trakelleId(), host_.devKey());
  auto urlBuilder = host_.router()->SKANErrorURL();
  // The answer is only logged. Nothing is stored or retried here, and the handler needs no pointer
  // to the controller.
  host_.httpClient->requestWithURL(
      [urlBuilder] { return URL::parse(urlBuilder()); },
      [signature](URLRequest request) {
        request.setValue(signature, "signature");
        return request;
      },
      "POST", report.dictionary(), 0, false, true,
      [](std::optional<Value::Dictionary> result, Value::Dictionary info, std::optional<TKSDKError>) {
        tklog("[SKAd] Error report response: %@, %@\n", result ? Value(*result) : Value(), Value(info));
      });
}

std::string TKSDKSKANController::osVersion() const { return Platform::device()->systemVersion(); }

}  // namespace trakelle
