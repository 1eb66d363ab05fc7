#pragma once

#include <memory>

#include "facade/api/TKSDKComponents.h"

namespace trakelle {

// The social SDK's two values for matching installs from its ads: its anonymous id (from
// the file it keeps in the Library directory) and its deferred app link. The SDK is never
// linked: its classes are looked up by name in the class registry, and without them each
// value is simply absent or an error answer.
class TKSDKFacebookBridge : public TKSDKFacebookComponent {
 public:
  static constexpr const char* kAppEventsUtilityClass = "FBSDKAppEventsUtility";
  static constexpr const char* kAppLinkUtilityClass = "FBSDKAppLinkUtility";
  static constexpr const char* kFetchDeferredAppLinkSelector = "fetchDeferredAppLink:";
  static constexpr const char* kAnonymousIDFileName = "com-facebook-sdk-PersistedAnonymousID.json";
  // The launch waits this long for the deferred app link, on the platform clock.
  static constexpr double kFetchTimeoutSeconds = 5;

  std::optional<std::string> retrievePersistedAnonymousID() override;
  // Always answers exactly once: {"ttr", "link"} or {"ttr", "error"} from the SDK, or
  // {"error"} without it or when it does not answer in time.
  void fetchFacebookDeferredAppLink(std::function<void(std::optional<Value::Dictionary>)> done) override;

  static std::string persistenceFilePath(std::string_view fileName);
};

}  // namespace trakelle
