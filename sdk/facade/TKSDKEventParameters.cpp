#include "facade/TKSDKEventParameters.h"

#include <cmath>
#include <utility>

#include "device/TKSDKDevice.h"
#include "device/TKSystemInfo.h"
#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKDateFormatting.h"
#include "platform/app/Bundle.h"
#include "request/TrakelleDictionary.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {

bool isSet(const std::optional<std::string>& text) { return text && !text->empty(); }

// Text as the platform measures its length (UTF-16 units), so a currency code written in
// non-Latin letters counts its characters, not its bytes.
std::size_t platformLength(std::string_view text) {
  std::size_t units = 0;
  for (const unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++units;  // each sequence start is a character...
    if ((byte & 0xF8) == 0xF0) ++units;  // ...and a four-byte one a surrogate pair
  }
  return units;
}

// Whole numbers only: "-1", "3600". A value no integer holds keeps its "%.0f" form.
std::string wholeNumberText(double value) {
  const double rounded = std::round(value);
  // The bounds sit just inside the 64-bit range (about 9.22e18), since converting a double beyond
  // it is undefined. NaN fails the comparison and takes the text form as well. 3599.6 gives
  // "3600".
  if (rounded >= -9.2e18 && rounded <= 9.2e18) return std::to_string(static_cast<long long>(rounded));
  return formatString("%.0f", value);
}

// "%lld" of the milliseconds, truncated toward zero like the integer conversion it stands for.
std::string millisecondsText(double secondsSince1970) {
  // 12.3456 seconds are 12345.6 milliseconds and give "12345"; rounding would name a moment that
  // has not come yet.
  const double milliseconds = std::trunc(secondsSince1970 * 1000.0);
  if (milliseconds >= -9.2e18 && milliseconds <= 9.2e18) {
    return std::to_string(static_cast<long long>(milliseconds));
  }
  return formatString("%.0f", milliseconds);
}

// An Info.plist entry for the body, or the empty string when the bundle lacks it.
Value bundleValue(const Bundle& bundle, std::string_view key) {
  // A missing entry still yields a value, so the caller passes an empty text under the key instead
  // of skipping it.
  auto value = bundle.objectForInfoDictionaryKey(key);
  return value ? std::move(*value) : Value(std::string());
}

std::string callOrEmpty(const std::function<std::string()>& operation) {
  return operation ? operation() : std::string();
}

}  // namespace

Value::Dictionary TKSDKEventParameters::getEventParameters(const TKSDKEventParametersInput& in) {
  TKSDKStorageProtocol& storage = in.storage;
  TrakelleDictionary body;

  body.setParameter(Value(in.uid), "uid");
  body.setParameter(Value(in.serverApiVersion), "serverApiVersion");
  if (const double duration = storage.lastSessionDuration(); duration != 0) {
    body.setParameter(Value(duration), "prev_session_dur");
  }
  if (in.shouldCollectDeviceName) body.setParameter(Value(TKSDKDevice::name()), "name");
  body.setParameter(Value(TKSDKDevice::systemName()), "systemname");
  body.setParameter(Value(TKSDKDevice::systemVersion()), "systemversion");
  body.setParameter(Value(TKSDKDevice::model()), "model");
  body.setParameter(Value(TKSDKDevice::localizedModel()), "localizedmodel");
  body.setParameter(Value(TrakelleUtils::deviceOrientation()), "sc_o");
  body.setParameter(Value(std::to_string(storage.integerForKey(TKSDKStorageKey::ReInstallCounter))),
                    "reinstallCounter");
  body.setParameter(Value(in.originalTrakelleId), "originalTrakelleId");
  if (auto backupInfo = storage.dictionaryForKey(TKSDKStorageKey::BackupInfo); backupInfo && !backupInfo->empty()) {
    body.setParameter(Value(std::move(*backupInfo)), "backupInfo");
  }
  body.setParameter(
      Value(TrakelleUtils::isJailbrokenWithSkipAdvancedJailbreakValidation(in.skipAdvancedJailbreakValidation)),
      "JBDevice");
  body.setParameter(Value("1"), "tk_events_api");
  body.setParameter(Value(Value::Dictionary{{"mcc", Value(TrakelleUtils::readMobileCountryCode())},
                                            {"mnc", Value(TrakelleUtils::readMobileNetworkCode())},
                                            {"ra", Value(TrakelleUtils::readCurrentRadioAccessTechnology())}}),
                    "cell");
  body.setParameter(TKSystemInfo::machineModel(), "platform");
  body.setParameter(Value(TrakelleUtils::develomentPlatformName()), "platformextension");
  body.setParameter(Value(std::to_string(storage.sessionCnt())), "sessioncounter");
  body.setParameter(Value(in.devKey), "dev_key");
  // A copy: the main-queue step writes this request's brightness into it.
  body.setParameter(Value(TKSystemInfo::getSystemInfo()), "deviceData");
  body.setParameter(Value(TrakelleUtils::freeDiskspace()), "disk");
  if (storage.boolForKey(TKSDKStorageKey::StopTrackingUsed)) body.setParameter(Value(true), "istu");
  if (in.sharingFilter && !in.sharingFilter->empty()) {
    Value::Array filter(in.sharingFilter->begin(), in.sharingFilter->end());
    body.setParameter(Value(std::move(filter)), "sharing_filter");
  }

  if (in.isLaunch) {
    if (const double timing = storage.doubleForKey(TKSDKStorageKey::GetConversionDataTiming); timing != 0) {
      body.setParameter(Value(timing), "gcd_timing");
    }
    if (isSet(in.phoneNumber)) body.setParameter(Value(*in.phoneNumber), "phone");
    body.setParameter(in.pluginInfo.dictionary(), "platform_extension_v2");
    const double sinceLastLaunch = in.getTimePassedSinceLastLaunch ? in.getTimePassedSinceLastLaunch() : -1;
    body.setParameter(Value(wholeNumberText(sinceLastLaunch)), "timepassedsincelastlaunch");
    // Always present on launches: an app opened without a source sends the empty string.
    body.setParameter(in.sourceApplication, "open_referrer");
    if (isSet(in.notificationUserInfo)) body.setParameter(Value(*in.notificationUserInfo), "tk_deeplink");
    if (isSet(in.referrerURL)) body.setParameter(Value(*in.referrerURL), "tk_web_referrer");
  }

  if (in.anonymizeUser) body.setParameter(Value("true"), "deviceTrackingDisabled");
  body.setParameter(in.mainBundle ? in.mainBundle->bundleIdentifier() : std::nullopt, "bundleIdentifier");
  if (in.disableIDFVCollection) {
    body.setParameter(Value(true), "idfv_optout");
  } else {
    body.setParameter(TKSDKDevice::identifierForVendor(), "vendorId");
  }
  if (isSet(in.currencyCode)) {
    if (platformLength(*in.currencyCode) != 3) {
      tklogFlag(TKSDKLogFlag::Error,
                "Trakelle WARNING: currency code should be 3 characters!!! '%@' is not a legal value.",
                *in.currencyCode);
    }
    body.setParameter(Value(*in.currencyCode), "currency");
  }

  std::string shortVersion;
  if (in.mainBundle) {
    body.setParameter(bundleValue(*in.mainBundle, "CFBundleVersion"), "bundleversion");
    body.setParameter(bundleValue(*in.mainBundle, "CFBundleDisplayName"), "bundlename");
    Value shortVersionValue = bundleValue(*in.mainBundle, "CFBundleShortVersionString");
    shortVersion = shortVersionValue.asString().value_or(std::string());
    body.setParameter(std::move(shortVersionValue), "shortbundleversion");
  }

  const std::string date1 = callOrEmpty(in.getInstallDate);
  const std::string date2 = TrakelleUtils::fileModificationDate().value_or(std::string());
  tklog("Looking for previous version date");
  const std::string date3 = in.getVersionUpdateDate ? in.getVersionUpdateDate(shortVersion, date2) : std::string();
  tklog("date1: %@", date1);
  tklog("date2: %@", date2);
  tklog("date3: %@", date3);
  body.setParameter(Value(date1), "date1");
  body.setParameter(Value(date2), "date2");
  body.setParameter(Value(date3), "date3");
  body.setParameter(Value(callOrEmpty(in.getFirstLaunchDate)), "firstLaunchDate");
  body.setParameter(Value(TKSDKDateFormatting::dateText(in.installDate)), "date1_2");
  body.setParameter(in.currentDeviceLanguage, "currentLanguage");
  body.setParameter(Value("US"), "currentCountrycode");
  body.setParameter(Value(formatString("%f", in.now)), "timestamp");
  body.setParameter(Value(millisecondsText(in.now)), "tk_timestamp");

  if (isSet(in.customerUserID)) body.setParameter(Value(*in.customerUserID), "appUID");
  if (isSet(in.customDataString)) body.setParameter(Value(*in.customDataString), "customData");
  if (isSet(in.userEmails)) body.setParameter(Value(*in.userEmails), "user_emails");

  body.setParameter(Value(TrakelleUtils::isWifiAvailable()), "wifi");
  if (in.VPNCollectionEnabled) body.setParameter(Value(TrakelleUtils::isVPNConnected()), "ivc");

  if (auto searchAds = storage.dictionaryForKey(TKSDKStorageKey::SearchAdsAttribution)) {
    body.setParameter(Value(std::move(*searchAds)), "tk_iad_data");
  } else {
    tklog("iAD: iSearchAdsDict is nil");
  }

  if (isSet(in.appInviteWaypathID)) {
    body.setParameter(Value(*in.appInviteWaypathID), "waypath_id");
    if (auto version = storage.stringForKey(TKSDKStorageKey::WaypathVersion); isSet(version)) {
      body.setParameter(Value(std::move(*version)), "waypath_ver");
    }
  }

  if (in.isAppClip) {
    body.setParameter(Value("app_clip"), "app_type");
    storage.setBool(true, TKSDKStorageKey::IsAppClip);
  } else if (storage.objectForKey(TKSDKStorageKey::IsAppClip)) {
    // Whatever the marker says now: its presence means this device once ran the app clip.
    body.setParameter(Value(true), "wac");
  }

  return std::move(body).dict();
}

// Changes the given body in place. A body without "deviceData" gets a new dictionary for it, and a
// brightness already there is replaced, so repeating the step is harmless.
void TKSDKEventParameters::addBrightness(Value::Dictionary& body, std::string brightness) {
  auto deviceData = body.find("deviceData");
  if (deviceData == body.end()) {
    deviceData = body.emplace("deviceData", Value(Value::Dictionary{})).first;
  }
  auto* entries = deviceData->second.getIf<Value::Dictionary>();
  // An entry of another type is left alone rather than overwritten, and the brightness is then not
  // sent.
  if (entries == nullptr) return;
  entries->insert_or_assign("brightness", Value(std::move(brightness)));
}

// Overwrites counters already in the body, so a request given new numbers carries the latest pair.
// Counts of 7 and 12 are stored as the texts "7" and "12".
void TKSDKEventParameters::addCounters(Value::Dictionary& body, std::int64_t launchCount, std::int64_t inAppCount) {
  body.insert_or_assign("counter", Value(std::to_string(launchCount)));
  body.insert_or_assign("iaecounter", Value(std::to_string(inAppCount)));
}

}  // namespace trakelle
