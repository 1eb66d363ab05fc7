#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

class TKSDKHTTPClientProtocol;
class TKSDKKeychainProtocol;
class TKSDKRouter;

// Asks the service, once the first launch of an installation was delivered, for the date
// of an earlier installation of the app on this device, and keeps it in the keychain: the
// keychain outlives the app, so the next installation can report it with its own first
// launch.
class TKSDKReinstallDetection {
 public:
  using RouterProvider = std::function<std::shared_ptr<const TKSDKRouter>()>;

  TKSDKReinstallDetection(std::shared_ptr<TKSDKHTTPClientProtocol> httpClient, RouterProvider router);

  // The answer arrives on the HTTP client's response queue.
  void requestReinstallDate(const std::string& appId, const std::string& devKey, const std::string& uid,
                            const std::shared_ptr<TKSDKKeychainProtocol>& keychain);

  static Value::Dictionary body(double now, const std::string& appId, const std::string& uid, double lastInstallDate);
  // HMAC-SHA256 under the developer key of the whole-second time, "id" with the app id, and
  // the UID, one after the other.
  static std::string signature(std::int64_t now, const std::string& appId, const std::string& uid,
                               const std::string& devKey);
  // Keeps, replaces or removes the stored date by the answer. Only an answer the service
  // gave as a success changes it: an error says nothing about earlier installations.
  static void handleAnswer(const std::optional<Value::Dictionary>& result, const Value::Dictionary& info,
                           const std::optional<TKSDKError>& error, TKSDKKeychainProtocol& keychain);

 private:
  const std::shared_ptr<TKSDKHTTPClientProtocol> httpClient_;
  const RouterProvider router_;
};

}  // namespace trakelle
