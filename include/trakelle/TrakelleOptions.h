#pragma once

#include "trakelle/Export.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trakelle/Value.h"

namespace trakelle {

// The whole configuration in one value, for hosts that keep their settings in a file or
// build them in one place: TrakelleLib::setOptions applies every field that holds a value
// through the setter of the same name (with that setter's checks and log lines) and leaves
// the others as they are. The defaults in the comments are those of a new client.
struct TRAKELLE_API TrakelleOptions {
  std::optional<std::string> devKey;      // setTrakelleDevKey; required
  std::optional<std::string> appleAppID;  // setAppleAppID; required, digits ("id" prefix dropped)

  // A service host of the host's own (setHost): host, then prefix.
  std::optional<std::string> host;
  std::optional<std::string> hostPrefix;

  std::optional<bool> isDebug;                          // false
  std::optional<bool> isStopped;                        // false
  std::optional<std::uint64_t> minTimeBetweenSessions;  // 5 seconds
  std::optional<std::uint64_t> deepLinkTimeout;         // 60000 milliseconds
  std::optional<std::string> customerUserID;            // none
  std::optional<Value> additionalData;                  // none; a dictionary
  std::optional<std::string> currencyCode;              // none
  std::optional<std::string> currentDeviceLanguage;     // none
  std::optional<std::string> phoneNumber;               // none; kept as its SHA-256
  std::optional<std::string> appInviteWaypathID;        // none
  std::optional<std::string> referrerURL;               // none
  std::optional<std::string> facebookDeferredAppLink;   // none

  std::optional<bool> anonymizeUser;                             // false
  std::optional<bool> shouldCollectDeviceName;                   // false
  std::optional<bool> disableCollectASA;                         // false
  std::optional<bool> disableIDFVCollection;                     // false
  std::optional<bool> disableAdvertisingIdentifier;              // false
  std::optional<bool> disableAppleAdsAttribution;                // false
  std::optional<bool> useReceiptValidationSandbox;               // false
  std::optional<bool> useUninstallSandbox;                       // false
  std::optional<bool> skipDDLResult;                             // false
  std::optional<bool> skipAdvancedJailbreakValidation;           // false
  std::optional<bool> VPNCollectionEnabled;                      // Info.plist "TrakelleVPNCollectionEnabled", true
  std::optional<bool> isAppClip;                                 // Info.plist "TrakelleAppClip", false
  std::optional<std::vector<std::string>> resolveDeepLinkURLs;   // none
  std::optional<std::vector<std::string>> waypathCustomDomains;  // none
};

}  // namespace trakelle
