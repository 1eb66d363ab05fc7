#include "facade/TKSDKFacadeComponents.h"

#include "privacy/TKDMAService.h"
#include "privacy/TKSDKReinstallDetection.h"
#include "revenue/TKSDKStoreReceipt.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "skan/TKSDKSKANController.h"
#include "attribution/TKSDKConversionData.h"
#include "attribution/TKSDKDeepLinkResolver.h"
#include "attribution/TKSDKFacebookBridge.h"

namespace trakelle {

namespace {

class ConsentComponent final : public TKSDKConsentComponent {
 public:
  explicit ConsentComponent(std::shared_ptr<TKSDKStorageProtocol> storage) : service_(std::move(storage)) {}
  std::optional<Value> getDMAData() override { return service_.getDMAData(); }
  std::optional<bool> shouldCollectConsentData() override { return service_.shouldCollectConsentData(); }
  void setShouldCollectConsentData(bool shouldCollect) override { service_.setShouldCollectConsentData(shouldCollect); }
  void setManualConsentData(std::optional<TKSDKManualConsent> consent) override {
    service_.setManualConsentData(std::move(consent));
  }

 private:
  TKDMAService service_;
};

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
  TKSDKFacadeComponents components;
  components.conversionData = std::make_shared<TKSDKConversionData>(context.facade);
  components.deepLink = std::make_shared<TKSDKDeepLinkResolver>(context.facade);
  components.skan = makeSKAN(context);
  components.remoteConfig = std::make_shared<TKSDKRemoteConfigComponent>();
  components.consent = context.storage ? std::make_shared<ConsentComponent>(context.storage)
                                       : std::make_shared<TKSDKConsentComponent>();
  components.facebook = std::make_shared<TKSDKFacebookBridge>();
  components.reinstall = context.httpClient && context.route
                             ? std::make_shared<ReinstallComponent>(
                                   TKSDKReinstallDetection(context.httpClient, context.route))
                             : std::make_shared<TKSDKReinstallComponent>();
  components.receipt = std::make_shared<TKSDKStoreReceipt>();
  components.diagnostics = std::make_shared<TKSDKDiagnosticsComponent>();
  return components;
}

}  // namespace trakelle
