#include "facade/TKSDKRequestPipeline.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <utility>

#include "device/TKSDKDevice.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogBaseClient.h"
#include "diagnostics/TKSDKPerformance.h"
#include "facade/TKSDKEventParameters.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "platform/app/Bundle.h"
#include "platform/time/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/data/Json.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"
#include "platform/net/URL.h"
#include "privacy/TKSDKiAdClient.h"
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

constexpr std::int64_t kStatusAnswered = 1;
constexpr std::int64_t kStatusRetry = 2;
constexpr const char* kTouchKey = "tk_touch_obj";

bool has(TKSDKEventOptions options, TKSDKEventOptions bits) { return (options & bits) != 0; }
bool isLaunch(TKSDKEventOptions options) { return has(options, TKSDKEventOptionLaunch); }

TKSDKError eventError(std::int64_t code, std::string_view message) {
  return TKSDKError::errorWithDomain(TKSDKError::kEventDomain, code, std::nullopt, std::string(message), nullptr);
}

// A dictionary entry of a dictionary, or nothing.
const Value::Dictionary* dictionaryAt(const Value::Dictionary& dictionary, std::string_view key) {
  const auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : it->second.getIf<Value::Dictionary>();
}

void setWhenPresent(Value::Dictionary& dictionary, std::string key, std::optional<Value> value) {
  if (value) dictionary[std::move(key)] = std::move(*value);
}

void setWhenNotEmpty(Value::Dictionary& dictionary, std::string key, Value::Dictionary value) {
  if (!value.empty()) dictionary[std::move(key)] = std::move(value);
}

// Which cached files a network buffer of this process holds right now, so a replay never
// queues the same request twice. A claim lives as long as any copy of its operation (the
// copies share the execution block that holds it), and is dropped when the request leaves
// the buffer for good.
class CacheClaims {
 public:
  static CacheClaims& shared() {
    static auto* claims = new CacheClaims();  // used until exit, from any thread
    return *claims;
  }
  void claim(const std::string& path, const std::shared_ptr<void>& owner) {
    std::lock_guard guard(mutex_);
    claims_[path] = owner;
  }
  void release(const std::string& path) {
    std::lock_guard guard(mutex_);
    claims_.erase(path);
  }
  bool isClaimed(const std::string& path) {
    std::lock_guard guard(mutex_);
    const auto it = claims_.find(path);
    if (it == claims_.end()) return false;
    if (!it->second.expired()) return true;
    claims_.erase(it);
    return false;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<void>> claims_;
};

// Re-armed by resetSDK: a new facade reports the launch timings once more.
std::atomic<bool>& launchTimingReported() {
  static std::atomic<bool> reported{false};
  return reported;
}

}  // namespace

// The caller's completion: whichever path finishes first calls it, and it is gone after.
struct TKSDKRequestPipeline::CompletionHolder {
  explicit CompletionHolder(Completion c) : completion(std::move(c)) {}
  void operator()(const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
    Completion taken;
    {
      std::lock_guard guard(mutex);
      taken = std::exchange(completion, nullptr);
    }
    if (taken) taken(result, error);
  }
  std::mutex mutex;
  Completion completion;
};

struct TKSDKRequestPipeline::CacheClaim {};

TKSDKRequestPipeline::TKSDKRequestPipeline(std::shared_ptr<TKSDKFacadeState> state) : state_(std::move(state)) {}

TKSDKRequestPipeline::~TKSDKRequestPipeline() = default;

void TKSDKRequestPipeline::resetOnceGuards() { launchTimingReported().store(false); }

bool TKSDKRequestPipeline::passesChecks() const {
  return state_->read([](const TKSDKFacadeState::Config& c) {
    return !c.devKey.empty() && !c.appleAppID.empty() && !c.isStopped;
  });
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

void TKSDKRequestPipeline::logEvent(std::string name, std::optional<Value> values, Completion completion) {
  state_->serial->asyncAfter(kEventDelaySeconds, [weakSelf = weak_from_this(), name = std::move(name),
                                                  values = std::move(values),
                                                  completion = std::move(completion)]() mutable {
    if (auto self = weakSelf.lock()) {
      self->callServer(name, std::move(values), TKSDKEventOptionInAppEvent, std::move(completion));
    }
  });
}

void TKSDKRequestPipeline::callServer(const std::string& name, std::optional<Value> values,
                                      TKSDKEventOptions options, Completion completion) {
  state_->assertOnSerialQueue();
  auto holder = std::make_shared<CompletionHolder>(std::move(completion));
  auto& storage = *state_->storage;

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

  const double now = Platform::clock()->now();
  const std::optional<double> previous =
      state_->read([&](const TKSDKFacadeState::Config& c) { return c.lastEventTime.lastTime(key); });
  if (previous && now - *previous < static_cast<double>(minTime)) {
    if ((options & TKSDKEventMaskLaunchKind) == TKSDKEventOptionLaunch) {
      tklog("[WARNING] Skip launch");
      (*holder)(std::nullopt, eventError(TKSDKError::Code::EventTimeout, TKSDKError::Message::EventTimeout));
      return;
    }
    if (!has(options, TKSDKEventOptionSearchAdsLaunch)) {
      tklog("[WARNING] Recurring event `%@` called! May be filtered on backend", name);
    }
  }
  state_->write(
      [&](TKSDKFacadeState::Config& c) { c.lastEventTime.record(key, now, static_cast<double>(minTime)); });

  auto body = std::make_shared<Value::Dictionary>(buildCommonBody(isLaunch(options), now));

  if (has(options, TKSDKEventOptionAdRevenue)) {
    (*body)["adrevenue_counter"] = storage.adRevenueCnt() + 1;
    (*body)["ad_network"] = values.value_or(Value());
  } else if (has(options, TKSDKEventOptionAdImpression)) {
    (*body)["adimpression_counter"] = storage.adImpressionCnt() + 1;
    (*body)["ad_network"] = values.value_or(Value());
  } else {
    (*body)["eventvalue"] = eventValue;
    (*body)["event"] = name;
    (*body)["eventName"] = name;
  }
  if (touch) (*body)["tch_data"] = TrakelleUtils::touchAttributesWithUITouch(touch);

  const auto& components = state_->components;
  if (has(options, TKSDKEventMaskConsent)) setWhenPresent(*body, "consent_data", components.consent->getDMAData());

  const bool s2s = components.skan->isS2SModeEnabled();
  std::int64_t conversionValue = 0;
  if (has(options, TKSDKEventOptionInAppEvent) && !s2s) {
    conversionValue = components.skan->willUpdateConversionValue(name, plainValues);
  } else if ((options & TKSDKEventMaskLaunchKind) == TKSDKEventOptionLaunch) {
    components.remoteConfig->willUpdateConfig();
    const auto sessionCounter = body->find("sessioncounter");
    components.skan->willRequestConversionValueAndUpdate(
        0, sessionCounter != body->end() ? sessionCounter->second.asString().value_or("") : "", 0);
    if (!s2s) conversionValue = components.skan->willUpdateConversionValue("tk_app_open", std::nullopt);
  }
  if (conversionValue > 0) (*body)["sk_upcv"] = conversionValue;

  if (isLaunch(options)) {
    (*body)["platform_extension_v2"] =
        state_->read([](const TKSDKFacadeState::Config& c) { return c.pluginInfo.dictionary(); });
    if (has(options, TKSDKEventOptionFirstLaunch)) storage.setTrakelleFirstLaunchTimestamp(formatString("%f", now));
  }

  identifierStep(options, std::move(body), std::move(holder));
}

Value::Dictionary TKSDKRequestPipeline::buildCommonBody(bool launch, double now) {
  auto& identity = *state_->identity;
  TKSDKEventParametersInput input(*state_->storage);
  input.mainBundle = Platform::mainBundle();
  input.isLaunch = launch;
  input.now = now;
  input.serverApiVersion = std::string(contract::kServerAPIVersion);
  state_->write([&](TKSDKFacadeState::Config& c) {
    input.devKey = c.devKey;
    input.shouldCollectDeviceName = c.shouldCollectDeviceName;
    input.anonymizeUser = c.anonymizeUser;
    input.disableIDFVCollection = c.disableIDFVCollection;
    input.skipAdvancedJailbreakValidation = c.skipAdvancedJailbreakValidation;
    input.VPNCollectionEnabled = c.VPNCollectionEnabled;
    input.isAppClip = c.isAppClip;
    input.currencyCode = c.currencyCode;
    input.appInviteWaypathID = c.appInviteWaypathID;
    input.currentDeviceLanguage = c.currentDeviceLanguage;
    input.phoneNumber = c.phoneNumber;
    input.customerUserID = c.customerUserID;
    input.customDataString = c.customDataString;
    input.userEmails = c.userEmails;
    input.pluginInfo = c.pluginInfo;
    input.sharingFilter = c.sharingFilter;
    // One-shot values go with the next launch and are gone after it.
    if (launch) {
      input.sourceApplication = std::exchange(c.sourceApplication, std::nullopt);
      input.notificationUserInfo = std::exchange(c.notificationUserInfo, std::nullopt);
      input.referrerURL = std::exchange(c.referrerURL, std::nullopt);
    }
  });
  input.uid = identity.getTrakelleUID();
  input.originalTrakelleId = identity.getOriginalTrakelleId();
  input.installDate = identity.installDate();
  input.getInstallDate = [&identity] { return identity.getInstallDate(); };
  input.getFirstLaunchDate = [&identity] { return identity.getFirstLaunchDate(); };
  input.getVersionUpdateDate = [&identity](const std::string& version, const std::string& date) {
    return identity.getVersionUpdateDate(version, date);
  };
  input.getTimePassedSinceLastLaunch = [&identity] { return identity.getTimePassedSinceLastLaunch(); };
  return TKSDKEventParameters::getEventParameters(input);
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
  DispatchQueue::main()->async([weakSelf = weak_from_this(), options, body = std::move(body),
                                completion = std::move(completion)]() mutable {
    auto self = weakSelf.lock();
    if (!self) return;
    TKSDKEventParameters::addBrightness(*body, TKSDKDevice::screenBrightness());

    auto facebook = std::make_shared<Value::Dictionary>();
    const auto& components = self->state_->components;
    setWhenPresent(*facebook, "fb_anon_id", components.facebook->retrievePersistedAnonymousID());

    // Back on the serial queue with whatever the Facebook step found.
    auto goOn = [weakSelf, options, body, facebook, completion]() mutable {
      auto self = weakSelf.lock();
      if (!self) return;
      self->state_->serial->async([weakSelf, options, body = std::move(body), facebook = std::move(facebook),
                                   completion = std::move(completion)]() mutable {
        auto self = weakSelf.lock();
        if (!self) return;
        for (auto& [key, value] : *facebook) (*body)[key] = std::move(value);
        // After the request is answered: conversion data follows every ordinary launch.
        auto afterSend = [weakSelf, options, completion = std::move(completion)](
                             const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
          if ((options & TKSDKEventMaskLaunchKind) == TKSDKEventOptionLaunch) {
            if (auto self = weakSelf.lock()) self->state_->components.conversionData->getConversionData();
          }
          (*completion)(result, error);
        };
        self->executeRequest("", options, std::move(body), std::move(afterSend));
      });
    };

    if (!has(options, TKSDKEventOptionProcessStart | TKSDKEventOptionFirstLaunch | TKSDKEventOptionSearchAdsLaunch)) {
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
  state_->assertOnSerialQueue();
  if (state_->isStopped()) {
    tklog("Depends on `isStopTracking` request not sent");
    if (completion) completion(std::nullopt, eventError(TKSDKError::Code::StopTracking, TKSDKError::Message::StopTracking));
    return;
  }
  auto record = std::make_shared<TKSDKEvent>(
      TKSDKEvent::eventWithParameters(std::move(body), std::move(url), std::string(contract::kSDKVersion), options));
  TKSDKEventCache::cacheEvent(record.get());
  executeRequestWithEvent(std::move(record), std::move(completion));
}

void TKSDKRequestPipeline::executeRequestWithEvent(std::shared_ptr<TKSDKEvent> event, Completion completion) {
  if (!event) return;
  auto holder = std::make_shared<CompletionHolder>(std::move(completion));
  auto claim = std::make_shared<CacheClaim>();
  if (event->filePath()) CacheClaims::shared().claim(*event->filePath(), claim);
  const std::string operationId = event->UUID();
  // The block serves the operation and every copy a rollback makes of it; each run sends the
  // record of the operation it is given, which is that copy's own.
  auto operation = TKSDKOperation::create(
      operationId, std::move(event),
      [weakSelf = weak_from_this(), holder, claim](const std::shared_ptr<TKSDKOperation>& operation) {
        auto self = weakSelf.lock();
        if (!self) {
          operation->finishWithStatusCode(kStatusRetry);
          return;
        }
        self->sendStep(operation, holder);
      });
  state_->networkBuffer->addElement(std::move(operation));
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

  // Requests already in the buffer (or replayed, or rolled back) wait while stopped; their
  // files stay for a later run.
  if (state_->isStopped()) {
    tklog("Depends on `isStopTracking` request not sent");
    if (!record->isCopy()) {
      (*completion)(std::nullopt, eventError(TKSDKError::Code::StopTracking, TKSDKError::Message::StopTracking));
    }
    operation->finishWithStatusCode(kStatusRetry);
    return;
  }
  if (has(options, TKSDKEventOptionInAppEvent) && !storage.boolForKey(TKSDKStorageKey::ReadyToSendEvents)) {
    // Events wait for the installation's first launch; the next addition sorts it ahead. A
    // launch may already have arrived while this event ran, and no addition would follow
    // it: the rollback sorts again itself.
    state_->networkBuffer->setAutoFlush(false);
    resortAfterRollback_.store(true);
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
  addMeta(*record);

  const auto [router, appleAppID] = state_->read([](const TKSDKFacadeState::Config& c) {
    return std::make_pair(c.route, c.appleAppID);
  });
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
          operation->finishWithStatusCode(statusCode != 0 ? kStatusAnswered : kStatusRetry);
          return;
        }
        self->responseReceived(operation, completion, response, error, statusCode);
      });
}

void TKSDKRequestPipeline::addMeta(TKSDKEvent& record) {
  const TKSDKEventOptions options = record.options();
  auto& body = *record.parameters();
  auto& performance = *state_->performance;
  const auto& components = state_->components;
  auto& storage = *state_->storage;

  Value::Dictionary meta;
  if (const auto* existing = dictionaryAt(body, "meta")) meta = *existing;
  Value::Dictionary firstLaunch, gcd, ddl, host, api;
  std::optional<Value> payloadKeys;

  if (isLaunch(options)) {
    if (auto report = components.remoteConfig->lastUpdateMetadata()) meta["rc"] = std::move(*report);
    components.remoteConfig->resetLastUpdateMetadata();

    const auto waypathParams = state_->write([](TKSDKFacadeState::Config& c) {
      return std::exchange(c.waypathParams, std::nullopt);
    });
    std::optional<std::string> deeplinkKey;
    if (waypathParams) {
      if (const auto it = waypathParams->find("tk_deeplink"); it != waypathParams->end()) {
        deeplinkKey = it->second.asString();
      }
      for (const auto& [key, value] : *waypathParams) body[key] = value;
    }
    payloadKeys = performance.infoForKeyAndRemove(deeplinkKey);
    components.deepLink->setDeepLinkAndResolve(std::nullopt, 6);

    Value::Dictionary skad;
    if (state_->read([](const TKSDKFacadeState::Config& c) { return c.disableSKAdNetwork; })) skad["disabled"] = true;
    setWhenPresent(skad, "api_status", performance.infoForKeyAndRemove(std::string("sk_api_status")));
    if (!components.skan->isSKWindowExpired()) {
      skad["upcv"] = storage.skConversionValue();
      if (auto rules = storage.skRules()) skad["sk_rules"] = std::move(*rules);
      if (auto error = storage.previousSKError()) {
        skad["sk_error"] = std::move(*error);
        storage.setPreviousSKError(std::nullopt);
      }
    }
    setWhenNotEmpty(meta, "skad", std::move(skad));

    const auto router = state_->route();
    if (router->host()) host["name"] = *router->host();
    if (router->hostPrefix() && !router->hostPrefix()->empty()) host["prefix"] = *router->hostPrefix();
    if (router->hostType() == TKSDKRouter::HostTypeCustom) host["method"] = "api";
  } else if (has(options, TKSDKEventOptionInAppEvent) && !components.skan->isSKWindowExpired()) {
    if (auto rules = storage.skRules()) meta["skad"] = Value::Dictionary{{"sk_rules", std::move(*rules)}};
  }

  if (has(options, TKSDKEventOptionFirstLaunch)) {
    setWhenPresent(ddl, "from_fg", performance.infoForKey("ddl.from_fg"));
    if (auto net = performance.infoForKey("ddl.net")) ddl["net"] = Value::Array{std::move(*net)};
    setWhenPresent(ddl, "status", performance.infoForKey("ddl.status"));
    setWhenPresent(ddl, "timeout_value", performance.infoForKey("ddl.timeout_value"));
    setWhenPresent(firstLaunch, "init_to_fg", performance.infoForKey("first_launch.init_to_fg"));
    if (const auto collect = components.consent->shouldCollectConsentData()) {
      api["enableTCFDataCollection"] = *collect ? "true" : "false";
    }
    performance.stop("first_launch.from_fg");
    performance.start("first_launch.net");
  } else if (isLaunch(options) && !launchTimingReported().exchange(true)) {
    setWhenPresent(firstLaunch, "init_to_fg", performance.infoForKey("first_launch.init_to_fg"));
    setWhenPresent(firstLaunch, "from_fg", performance.infoForKey("first_launch.from_fg"));
    setWhenPresent(firstLaunch, "net", performance.infoForKey("first_launch.net"));
    setWhenPresent(gcd, "net", performance.infoForKey("gcd.net"));
    setWhenPresent(gcd, "retries", performance.infoForKey("gcd.retries"));
  }

  std::optional<Value> partnerError, partnerData;
  state_->write([&](TKSDKFacadeState::Config& c) {
    if (!c.partnerInfo) return;
    if (const auto it = c.partnerInfo->find("error"); it != c.partnerInfo->end()) partnerError = it->second;
    if (const auto it = c.partnerInfo->find("partnerData"); it != c.partnerInfo->end()) partnerData = it->second;
    if (isLaunch(options) && partnerError) (*c.partnerInfo)["error"] = Value::Dictionary{};
  });

  setWhenNotEmpty(meta, "first_launch", std::move(firstLaunch));
  setWhenNotEmpty(meta, "gcd", std::move(gcd));
  setWhenNotEmpty(meta, "ddl", std::move(ddl));
  setWhenNotEmpty(meta, "host", std::move(host));
  if (!isEmptyValue(payloadKeys)) meta["payloadKeys"] = std::move(*payloadKeys);
  setWhenNotEmpty(meta, "api", std::move(api));
  if (isLaunch(options) && !isEmptyValue(partnerError)) meta["partner_data"] = std::move(*partnerError);

  if (!meta.empty()) body["meta"] = std::move(meta);
  if (isLaunch(options) && !isEmptyValue(partnerData)) body["partner_data"] = std::move(*partnerData);
  if (has(options, TKSDKEventOptionProcessStart)) {
    if (auto rules = storage.skRules()) body["sk_rules"] = std::move(*rules);
  }
}

// ---- the answer ------------------------------------------------------------------------

void TKSDKRequestPipeline::responseReceived(const std::shared_ptr<TKSDKOperation>& operation,
                                            const std::shared_ptr<CompletionHolder>& completion,
                                            const std::optional<Value::Dictionary>& response,
                                            const std::optional<TKSDKError>& error, std::int64_t statusCode) {
  const auto& record = operation->userObject();
  const TKSDKEventOptions options = record->options();
  if (response) handleEventResponse(*response);

  if (!record->isCopy()) {
    Value::Dictionary result{{"statusCode", statusCode}};
    if (has(options, TKSDKEventOptionValidateAndLog)) result["result"] = response.value_or(Value::Dictionary{});
    (*completion)(Value(std::move(result)), error);
  }

  // Any HTTP status is an answer: counted, never sent again. Only a failure without one is
  // worth another try.
  if (error && statusCode == 0) {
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
  if (has(options, TKSDKEventOptionFirstLaunch)) {
    state_->performance->stop("first_launch.net");
    const auto [appId, devKey] = state_->read([](const TKSDKFacadeState::Config& c) {
      return std::make_pair(c.appleAppID, c.devKey);
    });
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

// ---- the buffer's delegate -------------------------------------------------------------

void TKSDKRequestPipeline::sortElements(Elements& elements) {
  std::stable_sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) {
    return TKSDKBuffer::defaultRank(*a) > TKSDKBuffer::defaultRank(*b);
  });
}

void TKSDKRequestPipeline::willReorderBuffer(TKSDKBuffer& buffer, Elements& elements) {
  sortElements(elements);
  buffer.setAutoFlush(true);
  buffer.flush();
}

void TKSDKRequestPipeline::didLockElement(const TKSDKOperation& element) {
  const auto& record = element.userObject();
  if (!record || has(record->options(), TKSDKEventMaskInternal) || !record->parameters()) return;
  auto& storage = *state_->storage;
  auto& body = *record->parameters();
  std::int64_t launches = storage.launchCnt();
  std::int64_t inApps = storage.inAppCnt();
  if (isLaunch(record->options())) {
    if (launches <= 1) {
      if (const double installDate = storage.doubleForKey(TKSDKStorageKey::CurrentLastInstallDate); installDate != 0) {
        body["last_install_date"] = installDate;
      }
      tklog("Get AppStore Receipt");
      const Value::Dictionary receipt = state_->components.receipt->getStoreReceipt();
      const std::string receiptText = tksdk_stringify(Value(receipt));
      tklog("AppStore Receipt: %@", receiptText);
      if (const auto it = receipt.find("data"); it != receipt.end() && !it->second.isString()) {
        body["installReceiptData"] = receiptText;
        tklog("Added AppStore Receipt!");
      }
      auto token = state_->read([](const TKSDKFacadeState::Config& c) { return c.appleSearchAdsToken; });
      if (!token || token->empty()) {
        token = state_->iAdClient->appleAdsAttributionToken();
        state_->write([&](TKSDKFacadeState::Config& c) { c.appleSearchAdsToken = token; });
        state_->components.skan->registerAppForAdNetworkAttribution();
      }
      body["asa_data"] = *token;
      tklog("Added Apple Ads Attribution token");
    }
    ++launches;
  } else {
    ++inApps;
  }
  TKSDKEventParameters::addCounters(body, launches, inApps);
}

void TKSDKRequestPipeline::didFlushWithStatusCodes(std::vector<std::int64_t> statusCodes, std::function<void()> commit,
                                                   std::function<void()> rollback) {
  if (statusCodes.empty() || statusCodes.back() != kStatusRetry) {
    commit();
    return;
  }
  rollback();
  if (!resortAfterRollback_.exchange(false)) return;
  // Runs on the buffer queue after the rollback has put the event back at the head.
  const auto buffer = state_->networkBuffer;
  buffer->bufferQueue()->async([weakSelf = weak_from_this(), buffer] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto& pending = buffer->currentElements();
    sortElements(pending);
    if (pending.empty() || !self->isReadyToSend(*pending.front())) return;
    buffer->setAutoFlush(true);
    buffer->flushIfNeeded();
  });
}

bool TKSDKRequestPipeline::isReadyToSend(const TKSDKOperation& operation) const {
  const auto& record = operation.userObject();
  return !record || !has(record->options(), TKSDKEventOptionInAppEvent) ||
         state_->storage->boolForKey(TKSDKStorageKey::ReadyToSendEvents);
}

void TKSDKRequestPipeline::didRemoveElement(const std::shared_ptr<TKSDKOperation>& element, TKSDKBuffer& buffer) {
  (void)buffer;
  const auto& record = element->userObject();
  if (!record || has(record->options(), TKSDKEventMaskInternal)) return;
  if (record->filePath()) CacheClaims::shared().release(*record->filePath());
  TKSDKEventCache::deleteEvent(record.get());
}

// ---- replay ----------------------------------------------------------------------------

void TKSDKRequestPipeline::replayCachedRequests() {
  state_->serial->async([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->replayOnQueue();
  });
}

void TKSDKRequestPipeline::replayOnQueue() {
  state_->assertOnSerialQueue();
  // Stopped: the files stay, and a later setting of the app id may still replay them.
  if (replayed_ || state_->isStopped()) return;
  replayed_ = true;
  for (auto& event : TKSDKEventCache::cachedEvents()) {
    if (event.filePath() && CacheClaims::shared().isClaimed(*event.filePath())) continue;
    executeRequestWithEvent(std::make_shared<TKSDKEvent>(std::move(event)), nullptr);
  }
}

}  // namespace trakelle
