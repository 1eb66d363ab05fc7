#include "facade/TKSDKFacadeComponents.h"

#include "diagnostics/TKSDKDiagnosticsGlue.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogBaseClient.h"
#include "facade/TKSDKFacadeLogUploads.h"
#include "facade/TKSDKFacadeState.h"
#include "remoteconfig/TKSDKRemoteConfigGlue.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {

std::shared_ptr<TKSDKRemoteConfigComponent> makeRemoteConfig(const TKSDKFacadeComponentsContext& context) {
  const std::weak_ptr<TKSDKFacadeState> weakState = context.state;
  if (weakState.expired()) return std::make_shared<TKSDKRemoteConfigComponent>();
  TKSDKRemoteConfigGlue::Host host;
  host.serialQueue = context.serialQueue;
  host.networkBuffer = [weakState]() -> std::shared_ptr<TKSDKBuffer> {
    const auto state = weakState.lock();
    return state ? state->networkBuffer : nullptr;
  };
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
  host.route = [weakState]() -> std::shared_ptr<const TKSDKRouter> {
    const auto state = weakState.lock();
    return state ? state->route() : std::make_shared<const TKSDKRouter>();
  };
  host.launchCount = [storage = context.storage]() -> std::int64_t { return storage ? storage->launchCnt() : 0; };
  host.setRemoteDebuggerEnabled = [weakState](bool enabled) {
    const auto state = weakState.lock();
    if (!state) return;
    auto client = state->components.diagnostics->remoteDebuggerClient();
    if (!client) return;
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
  if (context.state.expired()) return std::make_shared<TKSDKDiagnosticsComponent>();
  return std::make_shared<TKSDKDiagnosticsGlue>(std::make_shared<TKSDKFacadeLogUploads>(context.state));
}

}  // namespace

TKSDKFacadeComponents TKSDKFacadeComponents::make(const TKSDKFacadeComponentsContext& context) {
  TKSDKFacadeComponents components;
  components.conversionData = std::make_shared<TKSDKConversionDataComponent>();
  components.deepLink = std::make_shared<TKSDKDeepLinkComponent>();
  components.skan = std::make_shared<TKSDKSKANComponent>();
  components.remoteConfig = makeRemoteConfig(context);
  components.consent = std::make_shared<TKSDKConsentComponent>();
  components.facebook = std::make_shared<TKSDKFacebookComponent>();
  components.reinstall = std::make_shared<TKSDKReinstallComponent>();
  components.receipt = std::make_shared<TKSDKReceiptComponent>();
  components.diagnostics = makeDiagnostics(context);
  return components;
}

}  // namespace trakelle
