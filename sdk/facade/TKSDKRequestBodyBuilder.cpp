#include "facade/TKSDKRequestBodyBuilder.h"

#include <atomic>
#include <utility>

#include "diagnostics/TKSDKPerformance.h"
#include "facade/TKSDKEventParameters.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "request/TKSDKEvent.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {

bool has(TKSDKEventOptions options, TKSDKEventOptions bits) { return (options & bits) != 0; }
bool isLaunch(TKSDKEventOptions options) { return has(options, TKSDKEventOptionLaunch); }

// A dictionary entry of a dictionary, or nothing.
const Value::Dictionary* dictionaryAt(const Value::Dictionary& dictionary, std::string_view key) {
  // A missing key and an entry that is not a dictionary both give nullptr, so callers need one
  // check.
  const auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : it->second.getIf<Value::Dictionary>();
}

// Without a value the key is not touched: no null is written, and an entry already there stays.
void setWhenPresent(Value::Dictionary& dictionary, std::string key, std::optional<Value> value) {
  if (value) dictionary[std::move(key)] = std::move(*value);
}

void setWhenNotEmpty(Value::Dictionary& dictionary, std::string key, Value::Dictionary value) {
  if (!value.empty()) dictionary[std::move(key)] = std::move(value);
}

// Re-armed by resetSDK: a new facade reports the launch timings once more.
std::atomic<bool>& launchTimingReported() {
  // One flag for the whole process, shared by every builder, which is why re-arming it takes a
  // static method.
  static std::atomic<bool> reported{false};
  return reported;
}

}  // namespace

TKSDKRequestBodyBuilder::TKSDKRequestBodyBuilder(std::shared_ptr<TKSDKFacadeState> state) : state_(std::move(state)) {}

void TKSDKRequestBodyBuilder::resetOnceGuards() { launchTimingReported().store(false); }

// The configuration is copied in one go, so the fields taken from it belong to the same moment.
// The identity is asked afterwards, outside that access to the configuration.
Value::Dictionary TKSDKRequestBodyBuilder::commonBody(bool launch, double now) {
  auto& identity = *state_->identity;
  TKSDKEventParametersInput input(*state_->storage);
  input.mainBundle = Platform::mainBundle();
  input.isLaunch = launch;
  input.now = now;
  input.serverApiVersion = std::string(contract::kServerAPIVersion);
  // Write access, though most lines only copy: a launch also clears the one-shot values, and
  // reading and clearing them must be one step.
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
      // The exchange leaves nullopt behind. prepare refuses a launch for a missing key, a missing
      // app ID or too short an interval before it gets here, so such a launch does not use these
      // values up.
      input.sourceApplication = std::exchange(c.sourceApplication, std::nullopt);
      input.notificationUserInfo = std::exchange(c.notificationUserInfo, std::nullopt);
      input.referrerURL = std::exchange(c.referrerURL, std::nullopt);
    }
  });
  input.uid = identity.getTrakelleUID();
  input.originalTrakelleId = identity.getOriginalTrakelleId();
  input.installDate = identity.installDate();
  // These go in as functions because the calls have effects: getInstallDate stores the date on
  // first use, and getTimePassedSinceLastLaunch overwrites the stored time on each call. The
  // captured reference stays good because state_ holds the identity and input does not outlive
  // this method.
  input.getInstallDate = [&identity] { return identity.getInstallDate(); };
  input.getFirstLaunchDate = [&identity] { return identity.getFirstLaunchDate(); };
  input.getVersionUpdateDate = [&identity](const std::string& version, const std::string& date) {
    return identity.getVersionUpdateDate(version, date);
  };
  input.getTimePassedSinceLastLaunch = [&identity] { return identity.getTimePassedSinceLastLaunch(); };
  return TKSDKEventParameters::getEventParameters(input);
}

void TKSDKRequestBodyBuilder::addEventFields(Value::Dictionary& body, const std::string& name,
                                             const std::optional<Value>& values,
                                             const std::optional<Value>& plainValues, const std::string& eventValue,
                                             const std::optional<Value>& touch, TKSDKEventOptions options) {
  auto& storage = *state_->storage;
  if (has(options, TKSDKEventOptionAdRevenue)) {
    body["adrevenue_counter"] = storage.adRevenueCnt() + 1;
    body["ad_network"] = values.value_or(Value());
  } else if (has(options, TKSDKEventOptionAdImpression)) {
    body["adimpression_counter"] = storage.adImpressionCnt() + 1;
    body["ad_network"] = values.value_or(Value());
  } else {
    body["eventvalue"] = eventValue;
    body["event"] = name;
    body["eventName"] = name;
  }
  if (touch) body["tch_data"] = TrakelleUtils::touchAttributesWithUITouch(touch);

  const auto& components = state_->components;
  if (has(options, TKSDKEventMaskConsent)) setWhenPresent(body, "consent_data", components.consent->getDMAData());

  const bool s2s = components.skan->isS2SModeEnabled();
  std::int64_t conversionValue = 0;
  if (has(options, TKSDKEventOptionInAppEvent) && !s2s) {
    conversionValue = components.skan->willUpdateConversionValue(name, plainValues);
  } else if ((options & TKSDKEventMaskLaunchKind) == TKSDKEventOptionLaunch) {
    components.remoteConfig->willUpdateConfig();
    const auto sessionCounter = body.find("sessioncounter");
    components.skan->willRequestConversionValueAndUpdate(
        0, sessionCounter != body.end() ? sessionCounter->second.asString().value_or("") : "", 0);
    if (!s2s) conversionValue = components.skan->willUpdateConversionValue("tk_app_open", std::nullopt);
  }
  if (conversionValue > 0) body["sk_upcv"] = conversionValue;

  if (isLaunch(options)) {
    body["platform_extension_v2"] =
        state_->read([](const TKSDKFacadeState::Config& c) { return c.pluginInfo.dictionary(); });
  }
}

void TKSDKRequestBodyBuilder::addMeta(TKSDKEvent& record) {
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

    const auto waypathParams =
        state_->write([](TKSDKFacadeState::Config& c) { return std::exchange(c.waypathParams, std::nullopt); });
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

}  // namespace trakelle
