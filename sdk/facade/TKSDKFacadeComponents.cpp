#include "facade/TKSDKFacadeComponents.h"

#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "skan/TKSDKSKANController.h"

namespace trakelle {

namespace {

std::shared_ptr<TKSDKSKANComponent> makeSKAN(const TKSDKFacadeComponentsContext& context) {
  auto state = context.facade.lock();
  if (!state) return std::make_shared<TKSDKSKANComponent>();
  using Config = TKSDKFacadeState::Config;
  // The host reads the facade through a weak reference: the facade owns the component.
  const std::weak_ptr<TKSDKFacadeState> facade = state;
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
  host.currencyCode = read([](const Config& c) { return c.currencyCode.value_or("USD"); });
  host.router = read([](const Config& c) { return c.route; });
  const std::weak_ptr<TKSDKIdentity> identity = state->identity;
  host.uid = [identity] {
    auto id = identity.lock();
    return id ? id->getTrakelleUID() : std::string();
  };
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

}  // namespace

TKSDKFacadeComponents TKSDKFacadeComponents::make(const TKSDKFacadeComponentsContext& context) {
  (void)context;
  TKSDKFacadeComponents components;
  components.conversionData = std::make_shared<TKSDKConversionDataComponent>();
  components.deepLink = std::make_shared<TKSDKDeepLinkComponent>();
  components.skan = makeSKAN(context);
  components.remoteConfig = std::make_shared<TKSDKRemoteConfigComponent>();
  components.consent = std::make_shared<TKSDKConsentComponent>();
  components.facebook = std::make_shared<TKSDKFacebookComponent>();
  components.reinstall = std::make_shared<TKSDKReinstallComponent>();
  components.receipt = std::make_shared<TKSDKReceiptComponent>();
  components.diagnostics = std::make_shared<TKSDKDiagnosticsComponent>();
  return components;
}

}  // namespace trakelle
