#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/Value.h"
#include "request/TKSDKPluginInfo.h"

namespace trakelle {

class Bundle;
class TKSDKStorageProtocol;

// Everything the common body of launches and events is made of that the facade owns or
// computes. The builder reads device facts, the key-value store and the main bundle
// itself; the facade hands over its configuration, the identity values and the date
// operations that persist what they compute.
//
// "Nothing" and an empty text or list are treated alike: a key sent "only when set" is
// left out for either.
struct TKSDKEventParametersInput {
  explicit TKSDKEventParametersInput(TKSDKStorageProtocol& storage) : storage(storage) {}

  // Read for counters, backup info, markers; written for the app-clip marker.
  TKSDKStorageProtocol& storage;
  // The app's main bundle; nothing when the app has none (then the bundle version keys
  // are left out and "bundleIdentifier" is empty).
  std::shared_ptr<const Bundle> mainBundle;

  // True when the request's options contain the launch bit (0x100).
  bool isLaunch = false;
  // One clock reading (seconds since 1970) for "timestamp" and "tk_timestamp".
  double now = 0;

  // ---- facade configuration -------------------------------------------------------------
  std::string serverApiVersion;  // "6.14"
  std::string devKey;
  bool shouldCollectDeviceName = false;
  bool anonymizeUser = false;
  bool disableIDFVCollection = false;
  bool skipAdvancedJailbreakValidation = false;
  bool VPNCollectionEnabled = true;
  bool isAppClip = false;
  std::optional<std::string> currencyCode;
  std::optional<std::string> appInviteWaypathID;
  std::optional<std::string> currentDeviceLanguage;
  // Already the SHA-256 hex the facade keeps; only launches carry it.
  std::optional<std::string> phoneNumber;
  // Read by the caller under the facade's lock, as one consistent snapshot.
  std::optional<std::string> customerUserID;
  std::optional<std::string> customDataString;
  std::optional<std::string> userEmails;
  // The host platform declaration; launches only.
  TKSDKPluginInfo pluginInfo;

  // Sent once, with the next launch: for launches the caller moves these out of the
  // facade (std::exchange with nothing) so they are cleared by taking them; events leave
  // them unset and the facade keeps its values.
  std::optional<std::string> sourceApplication;
  std::optional<std::string> notificationUserInfo;
  std::optional<std::string> referrerURL;  // the URL's absolute string

  // ---- values of components built later: nothing sends no key ---------------------------
  std::optional<std::vector<std::string>> sharingFilter;

  // ---- identity and dates -----------------------------------------------------------------
  std::string uid;                 // getTrakelleUID
  std::string originalTrakelleId;  // getOriginalTrakelleId
  double installDate = 0;          // installDate, seconds since 1970 (sent as "date1_2")
  // The date operations run while the body is built, in the order the body needs them,
  // because they log and persist as they go. Unset ones give empty texts (and, for the
  // time since the last launch, -1).
  std::function<std::string()> getInstallDate;
  std::function<std::string()> getFirstLaunchDate;
  // (current short version, current update date text) -> date3
  std::function<std::string(const std::string&, const std::string&)> getVersionUpdateDate;
  // Called for launches only; stores this launch's time as it answers.
  std::function<double()> getTimePassedSinceLastLaunch;
};

// The common request body of launches, in-app events, ad revenue and ad impressions.
// Runs on the facade's serial queue: the date operations and the app-clip marker write to
// the store.
class TKSDKEventParameters {
 public:
  static Value::Dictionary getEventParameters(const TKSDKEventParametersInput& input);

  // Steps of later stages that only touch what this body holds.
  // The main-queue step: the screen brightness ("%.6f") goes into this request's own
  // "deviceData".
  static void addBrightness(Value::Dictionary& body, std::string brightness);
  // When the buffer takes the request: "counter" and "iaecounter" as decimal text.
  static void addCounters(Value::Dictionary& body, std::int64_t launchCount, std::int64_t inAppCount);

  TKSDKEventParameters() = delete;
};

}  // namespace trakelle
