/*
 * Picks the implementation behind each of the facade's seams and connects it to the facade. Two
 * small adapters forward to the consent and reinstall services, while the SKAN and remote
 * configuration parts get a host: a set of closures they call whenever they need a current
 * setting. Those closures reach the facade through weak references and fall back to a default once
 * it is gone. make() puts it all together and is called after the collaborators exist, because
 * some of their pointers are copied on the spot.
 */
#include "facade/TKSDKFacadeComponents.h"

#include "attribution/TKSDKConversionData.h"
#include "attribution/TKSDKDeepLinkResolver.h"
#include "attribution/TKSDKFacebookBridge.h"
#include "logupload/TKSDKDiagnosticsGlue.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogBaseClient.h"
#include "facade/TKSDKFacadeLogUploads.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "privacy/TKDMAService.h"
#include "privacy/TKSDKReinstallDetection.h"
#include "remoteconfig/TKSDKRemoteConfigGlue.h"
#include "revenue/TKSDKStoreReceipt.h"
#include "skan/TKSDKSKANController.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {

// Owns the service and passes each call straight on. make() builds it only when there is a store.
class ConsentComponent final : public TKSDKConsentComponent {
 public:
  explicit ConsentComponent(std::shared_ptr<TKSDKStorageProtocol> storage) : service_(std::move(storage)) {}
  std::optional<Value> getDMAData() override { return service_.getDMAData(); }
  std::optional<bool> shouldCollectConsentData() override { return service_.shouldCollectConsentData(); }
  void setShouldCollectConsentData(bool shouldCollect) override { service_.setShouldCollectConsentData(shouldCollect); }
  void setManualConsentData(std::optional<TKSDKManualConsent> consent) override {
    service_.setManualConsentData(consent);
  }

 private:
  TKDMAService service_;
};

// Keeps the detection by value, with its HTTP client and route function inside; the keychain comes
// with each request instead.
class ReinstallComponent final : public TKSDKReinstallComponent {
 public:
  explicit ReinstallComponent(TKSDKReinstallDetection detection) : detection_(std::move(detection)) {}
  void requestReinstallDate(const std::string& appId, const std::string& devKey, const std::string& uid,
                            const std::shared_ptr<TKSDKKeychainProtocol>& keychain) override {
    detection_.requestReinstallDate(appId, devKey, uid, keychain);
  }

 private:
  TKSDKReinstallDetection detection_;
};
// Locks the facade for the length of this call to copy its collaborators, so the queue, store,
// client, buffer and timing marks must already be set: one that is null now stays null in the
// host.
std::shared_ptr<TKSDKSKANComponent> makeSKAN(const TKSDKFacadeComponentsContext& context) {
  auto state = context.facade.lock();
  if (!state) return std::make_shared<TKSDKSKANComponent>();
  using Config = TKSDKFacadeState::Config;
  // The host reads the facade through a weak reference: the facade owns the component.
  const std::weak_ptr<TKSDKFacadeState> facade = state;
  // Turns a function of Config into a closure without arguments that locks the facade and runs the
  // function under the configuration lock. With the facade gone it gives the empty value of the
  // function's result type: false, 0, an empty string or a null router. The decltype only names
  // that type and calls nothing.
  const auto read = [facade](auto f) {
    return [facade, f] {
      auto state = facade.lock();
      return state ? state->read(f) : decltype(f(Config{})){};
    };
  };
  TKSDKSKANHost host;
  host.queue = state->serial;
  host.storage = state->storage;
  host.httpClient = state->httpClient;
  host.buffer = state->networkBuffer;
  host.performance = state->performance;
  host.isDisabled = read([](const Config& c) { return c.disableSKAdNetwork; });
  host.APIGateway = read([](const Config& c) { return c.APIGateway; });
  host.devKey = read([](const Config& c) { return c.devKey; });
  host.appleAppID = read([](const Config& c) { return c.appleAppID; });
  // USD stands in for a currency the host has not set; after the facade is gone the answer is an
  // empty string, not USD.
  host.currencyCode = read([](const Config& c) { return c.currencyCode.value_or("USD"); });
  host.router = read([](const Config& c) { return c.route; });
  const std::weak_ptr<TKSDKIdentity> identity = state->identity;
  host.uid = [identity] {
    auto id = identity.lock();
    return id ? id->getTrakelleUID() : std::string();
  };
  // A date of 0, which is also the answer when the identity is gone, means no date is known and
  // becomes nothing rather than 1970.
  host.installDate = [identity]() -> std::optional<double> {
    auto id = identity.lock();
    const double date = id ? id->installDate() : 0;
    return date > 0 ? std::optional<double>(date) : std::nullopt;
  };
  host.installDateText = [identity] {
    auto id = identity.lock();
    return id ? id->getInstallDate() : std::string();
  };
  return TKSDKSKANController::make(std::move(host));
}

// Unlike the SKAN host, this one looks up the network buffer on each call, through the weak
// facade.
std::shared_ptr<TKSDKRemoteConfigComponent> makeRemoteConfig(const TKSDKFacadeComponentsContext& context) {
  const std::weak_ptr<TKSDKFacadeState> weakState = context.facade;
  if (weakState.expired()) return std::make_shared<TKSDKRemoteConfigComponent>();
  TKSDKRemoteConfigGlue::Host host;
  host.serialQueue = context.serialQueue;
  host.networkBuffer = [weakState]() -> std::shared_ptr<TKSDKBuffer> {
    const auto state = weakState.lock();
    return state ? state->networkBuffer : nullptr;
  };
  // Without a facade there is no queue to compare with, so the answer is true and a caller that
  // checks its queue is not stopped.
  host.isOnSerialQueue = [weakState] {
    const auto state = weakState.lock();
    return !state || state->isOnSerialQueue();
  };
  host.APIGateway = [weakState]() -> std::uint64_t {
    const auto state = weakState.lock();
    return state ? state->read([](const TKSDKFacadeState::Config& c) { return c.APIGateway; }) : 0;
  };
  host.devKey = [weakState] {
    const auto state = weakState.lock();
    return state ? state->devKey() : std::string();
  };
  host.appleAppID = [weakState] {
    const auto state = weakState.lock();
    return state ? state->appleAppID() : std::string();
  };
  // Falls back to a default router, never null, whereas the SKAN host's router closure may return
  // null.
  host.route = [weakState]() -> std::shared_ptr<const TKSDKRouter> {
    const auto state = weakState.lock();
    return state ? state->route() : std::make_shared<const TKSDKRouter>();
  };
  // Holds the store itself, so the count can still be read after the facade is gone; 0 without a
  // store.
  host.launchCount = [storage = context.storage]() -> std::int64_t { return storage ? storage->launchCnt() : 0; };
  host.setRemoteDebuggerEnabled = [weakState](bool enabled) {
    const auto state = weakState.lock();
    if (!state) return;
    auto client = state->components.diagnostics->remoteDebuggerClient();
    if (!client) return;
    // The option is set before the client joins the log, so the first line it receives already
    // falls under the new setting.
    client->setLoggerOption(enabled ? 1 : 0);
    if (enabled) {
      TKSDKLog::addClient(client);
    } else {
      TKSDKLog::removeClient(client);
    }
  };
  return std::make_shared<TKSDKRemoteConfigGlue>(std::move(host));
}

std::shared_ptr<TKSDKDiagnosticsComponent> makeDiagnostics(const TKSDKFacadeComponentsContext& context) {
  if (context.facade.expired()) return std::make_shared<TKSDKDiagnosticsComponent>();
  return std::make_shared<TKSDKDiagnosticsGlue>(std::make_shared<TKSDKFacadeLogUploads>(context.facade));
}

}  // namespace

// Builds the whole set in a local, so the facade's own components stay empty until the caller
// assigns the result. Nothing called during make() may go through state->components, as the remote
// debugger closure above does. Afterwards each member is non-null and callers use them unchecked.
TKSDKFacadeComponents TKSDKFacadeComponents::make(const TKSDKFacadeComponentsContext& context) {
  TKSDKFacadeComponents components;
  components.conversionData = std::make_shared<TKSDKConversionData>(context.facade);
  components.deepLink = std::make_shared<TKSDKDeepLinkResolver>(context.facade);
  components.skan = makeSKAN(context);
  components.remoteConfig = makeRemoteConfig(context);
  components.consent =
      context.storage ? std::make_shared<ConsentComponent>(context.storage) : std::make_shared<TKSDKConsentComponent>();
  components.facebook = std::make_shared<TKSDKFacebookBridge>();
  // Tests that a route function was given, not that it yields a router; the function itself is
  // handed on and asked later.
  components.reinstall =
      context.httpClient && context.route
          ? std::make_shared<ReinstallComponent>(TKSDKReinstallDetection(context.httpClient, context.route))
          : std::make_shared<TKSDKReinstallComponent>();
  components.receipt = std::make_shared<TKSDKStoreReceipt>();
  components.diagnostics = makeDiagnostics(context);
  return components;
}

}  // namespace trakelle
