#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

class DispatchQueue;
class TKSDKHTTPClientProtocol;
class TKSDKRouter;
class TKSDKStorageProtocol;
class TKSDKiAdClient;
class URLResponse;
class URLSessionTask;
class URLError;
struct TKSDKIdentifierAnswer;

// Uninstall measurement: the app's push token is registered with the service, which can
// then send silent pushes to learn whether the app is still there. A token is registered
// again only when it changes, or when the service refused its last registration. One handed
// over before the developer key and the app id are known waits here until both are set.
class TKSDKUninstallRegistration : public std::enable_shared_from_this<TKSDKUninstallRegistration> {
 public:
  // What the facade knows when a registration is built; read at that moment.
  struct Inputs {
    bool isAppClip = false;
    bool isStopped = false;
    std::string devKey;
    std::string appleAppID;
    bool useUninstallSandbox = false;
    bool anonymizeUser = false;
    bool disableIDFVCollection = false;
    std::optional<std::string> customerUserID;
    std::shared_ptr<const TKSDKRouter> route;
    std::string uid;
    std::string installDate;
    std::optional<Value> consentData;
  };
  // Nothing once the facade is gone.
  using InputsProvider = std::function<std::optional<Inputs>()>;

  static constexpr double kDelaySeconds = 3.5;
  // Uploads of this kind go to a path ending so; the background session's answers are
  // told apart by it.
  static constexpr std::string_view kPathSuffix = "/iosevent";

  static std::shared_ptr<TKSDKUninstallRegistration> make(std::shared_ptr<DispatchQueue> serial,
                                                          std::shared_ptr<TKSDKStorageProtocol> storage,
                                                          std::shared_ptr<TKSDKHTTPClientProtocol> httpClient,
                                                          std::shared_ptr<TKSDKiAdClient> iAdClient,
                                                          InputsProvider inputs);

  // Any thread; returns at once and registers kDelaySeconds later on the serial queue.
  void registerUninstall(std::span<const std::uint8_t> deviceToken);
  // Serial queue: builds the registration for the token text and hands it to the
  // background session.
  void backgroundRegisterUninstall(const std::string& token);
  // Any thread: the developer key or the app id was set, or the stop switch released; a
  // waiting token goes now if the client is configured and not stopped.
  void didSetAppIdentity();
  void didReleaseStopSwitch();

  // Two lower-case hexadecimal digits per byte.
  static std::string tokenText(std::span<const std::uint8_t> deviceToken);
  static Value::Dictionary body(const std::string& token, const Inputs& inputs, const TKSDKIdentifierAnswer& answer,
                                TKSDKStorageProtocol& storage);

  // The background session's answer to an upload (of this run or an earlier one).
  void uploadFinished(const URLSessionTask& task, const std::optional<URLResponse>& response,
                      const std::optional<URLError>& error);

  struct Passkey {
    explicit Passkey() = default;
  };
  TKSDKUninstallRegistration(Passkey, std::shared_ptr<DispatchQueue> serial,
                             std::shared_ptr<TKSDKStorageProtocol> storage,
                             std::shared_ptr<TKSDKHTTPClientProtocol> httpClient,
                             std::shared_ptr<TKSDKiAdClient> iAdClient, InputsProvider inputs);

 private:
  void registerOnQueue(const std::string& token);
  void sendWaitingToken();
  static bool canRegister(const Inputs& inputs);

  const std::shared_ptr<DispatchQueue> serial_;
  const std::shared_ptr<TKSDKStorageProtocol> storage_;
  const std::shared_ptr<TKSDKHTTPClientProtocol> httpClient_;
  const std::shared_ptr<TKSDKiAdClient> iAdClient_;
  const InputsProvider inputs_;
  // Serial queue only. A token given before the app's identity was known, and the one on
  // its way (the identifier answer may wait for the tracking decision), so neither is lost
  // nor sent twice before the store says it was registered.
  std::optional<std::string> waitingToken_;
  std::optional<std::string> sendingToken_;
};

}  // namespace trakelle
