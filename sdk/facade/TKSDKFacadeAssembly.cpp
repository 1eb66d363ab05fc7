/*
 * Builds what the facade's state holds, then uses it at the first launch and when the app goes to
 * the background. buildCollaborators must run first, since it fills the pointers in the state.
 * buildComponents then copies several of them into the components, and readyFirstLaunch and
 * didEnterBackground follow them without a null check. Configuration goes through the state's
 * locked read, write and snapshot, while the collaborators are used directly.
 */
#include "facade/TKSDKFacadeAssembly.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKPerformance.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URL.h"
#include "platform/time/Clock.h"
#include "privacy/TKSDKUninstallRegistration.h"
#include "privacy/TKSDKiAdClient.h"
#include "request/TKSDKChecksum.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKKeychainFactory.h"
#include "storage/TKSDKStorageFactory.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKHTTPClientFactory.h"
#include "transport/TKSDKHTTPClientProtocol.h"

namespace trakelle {

namespace {

using Config = TKSDKFacadeState::Config;

void printToSystemConsole(const std::string& line) {
  Platform::systemLog()->write("com.trakelle.lib", "TrakelleSDK", SystemLogLevel::Info, line);
}

// Nothing comes back for a missing bundle, a missing key or a value that does not read as a
// boolean, so in all three cases the caller's value_or decides.
std::optional<bool> infoBool(const Bundle* bundle, std::string_view key) {
  if (!bundle) return std::nullopt;
  const auto value = bundle->objectForInfoDictionaryKey(key);
  return value ? value->asBool() : std::nullopt;
}

// Runs anew each time the uninstall registration asks, so it sees the configuration of that
// moment. The fields are copied under one lock and so agree with each other; a facade that is gone
// gives nothing.
std::optional<TKSDKUninstallRegistration::Inputs> uninstallInputs(const std::shared_ptr<TKSDKFacadeState>& state) {
  if (!state) return std::nullopt;
  TKSDKUninstallRegistration::Inputs inputs;
  state->read([&](const Config& c) {
    inputs.isAppClip = c.isAppClip;
    inputs.isStopped = c.isStopped;
    inputs.devKey = c.devKey;
    inputs.appleAppID = c.appleAppID;
    inputs.useUninstallSandbox = c.useUninstallSandbox;
    inputs.anonymizeUser = c.anonymizeUser;
    inputs.disableIDFVCollection = c.disableIDFVCollection;
    inputs.customerUserID = c.customerUserID;
    inputs.route = c.route;
    return 0;
  });
  // The rest is only needed (and only cheap) on the serial queue, when the body is built.
  if (state->isOnSerialQueue()) {
    inputs.uid = state->identity->getTrakelleUID();
    inputs.installDate = state->identity->getInstallDate();
    inputs.consentData = state->components.consent->getDMAData();
  }
  // Off the serial queue uid, installDate and consentData are still at their defaults here; only
  // the configuration fields can be relied on.
  return inputs;
}

}  // namespace

std::int8_t TKSDKFacadeAssembly::buildCollaborators(const std::shared_ptr<TKSDKFacadeState>& state) {
  TKSDKChecksum::sharedManager();
  state->httpClient =
      TKSDKHTTPClientFactory::HTTPClientWithType(TKSDKHTTPClientFactory::kTypeDefault, state, state->serial);
  state->iAdClient = TKSDKiAdClient::make();
  state->iAdClient->setDelegate(state);
  state->iAdClient->setDataSource(state);
  state->keychain = TKSDKKeychainFactory::keychainWithType(0);
  state->performance = std::make_shared<TKSDKPerformance>();

  const auto bundle = Platform::mainBundle();
  // The defaults differ: without the keys the app is not an App Clip, but VPN collection is on.
  const bool isAppClip = infoBool(bundle.get(), "TrakelleAppClip").value_or(false);
  const bool vpnCollection = infoBool(bundle.get(), "TrakelleVPNCollectionEnabled").value_or(true);
  state->write([&](Config& c) {
    c.isAppClip = isAppClip;
    c.VPNCollectionEnabled = vpnCollection;
  });

  std::int8_t storageStatus = 0;
  // A group name that is missing, not a string or empty selects the default store, and the status
  // then stays 0.
  if (const auto group = bundle ? bundle->objectForInfoDictionaryKey("TrakelleAppGroupName") : std::nullopt;
      group && group->isString() && group->size() > 0) {
    state->appGroupName = *group->asString();
    state->storage = TKSDKStorageFactory::storageWithSuiteName(state->appGroupName, storageStatus, isAppClip);
    printToSystemConsole(formatString("STORAGE: %@", state->storage->description()));
  } else {
    state->storage = TKSDKStorageFactory::defaultStorage();
  }
  // Takes copies of both pointers, so the store and the keychain must be set before this line.
  state->identity = std::make_shared<TKSDKIdentity>(state->storage, state->keychain);
  // The state's tracking callbacks assert that they run on this queue and use the store, which is
  // set by now.
  state->iAdClient->setQueue(state->serial);

  std::int64_t bufferSize = TKSDKBuffer::kDefaultSize;
  // A missing key keeps kDefaultSize, and so does a value that asInt64 cannot read.
  if (const auto size = bundle ? bundle->objectForInfoDictionaryKey("TrakelleBufferSize") : std::nullopt) {
    bufferSize = size->asInt64().value_or(TKSDKBuffer::kDefaultSize);
  }
  state->networkBuffer = TKSDKBuffer::bufferWithExecutionBlockQueue(state->serial, bufferSize);
  return storageStatus;
}

// The state owns what is built here, so the callbacks capture it weakly; a shared pointer in them
// would form a cycle and the facade would never be freed.
void TKSDKFacadeAssembly::buildComponents(const std::shared_ptr<TKSDKFacadeState>& shared) {
  auto& state = *shared;
  const std::weak_ptr<TKSDKFacadeState> weakState = shared;
  // Asks for the router on each call instead of keeping one, so a router set later by the host is
  // picked up. Null once the facade is gone.
  const auto currentRoute = [weakState]() -> std::shared_ptr<const TKSDKRouter> {
    auto state = weakState.lock();
    return state ? state->route() : nullptr;
  };
  state.components = TKSDKFacadeComponents::make(
      {state.serial, state.storage, state.keychain, state.httpClient, currentRoute, shared});
  state.uninstallRegistration =
      TKSDKUninstallRegistration::make(state.serial, state.storage, state.httpClient, state.iAdClient,
                                       [weakState] { return uninstallInputs(weakState.lock()); });
}

KeychainStatus TKSDKFacadeAssembly::readyFirstLaunch(TKSDKFacadeState& state) {
  KeychainStatus migrationStatus = 0;
  // Migration goes before the reads below, because the identity and the install date both draw on
  // this keychain.
  if (TrakelleUtils::versionRequiresMigration()) migrationStatus = state.keychain->migrateKeychainData();
  state.performance->start("first_launch.init_to_fg");
  state.performance->start("ddl.from_fg");
  state.identity->getTrakelleUID();
  state.identity->getOriginalTrakelleId();
  const double installDate = state.keychain->timeIntervalForKey(std::string(TKSDKStorageKey::KeychainLastInstallDate));
  // A date of 0 or less counts as none and must not overwrite what the store already has.
  if (installDate > 0) state.storage->setDouble(installDate, TKSDKStorageKey::CurrentLastInstallDate);
  return migrationStatus;
}

void TKSDKFacadeAssembly::didEnterBackground(TKSDKFacadeState& state) {
  auto& storage = *state.storage;
  const std::string sessionCount = std::to_string(storage.incrementSessionCnt());
  // Measured on the uptime clock: the user may move the device's date during a session,
  // and a session of seconds went out as minus an hour.
  const double uptime = Platform::clock()->uptime();
  // Empty when no launch request was recorded in this process; the session then gets a count but
  // no duration, and the SKAN component is not told.
  const auto sinceLaunch =
      state.read([uptime](const Config& c) { return c.lastEventTime.elapsed(kLaunchEventKey, uptime); });
  if (sinceLaunch) {
    // Whole seconds, never negative: 12.6 becomes 13, 0.4 becomes 0 and -3 becomes 0.
    const double duration = std::max(0.0, std::round(*sinceLaunch));
    storage.setLastSessionDuration(duration);
    state.components.skan->willRequestConversionValueAndUpdate(1, sessionCount, duration);
  }
  state.components.diagnostics->setDidEnterBackground(true);
  TKSDKLog::flush();

  // One copy serves the whole report, so its app ID, key and route belong together even if the
  // host changes them meanwhile.
  const auto config = state.snapshot();
  if (!config.isBackgroundRequestEnabled) return;
  tklog("`isBackgroundRequestEnabled` is true");
  if (config.isStopped) return;
  Value::Dictionary body{
      {"app_id", config.appleAppID},
      {"devkey", config.devKey},
      {"uid", state.identity->getTrakelleUID()},
      {"statType", "user_closed_app"},
      {"platform", "iOS"},
      {"originalTrakelleId", state.identity->getOriginalTrakelleId()},
  };
  if (config.advertisingIdentifier) body["advertiserId"] = *config.advertisingIdentifier;
  if (config.anonymizeUser) body["deviceTrackingDisabled"] = "true";
  std::string text = tksdk_stringify(Value(std::move(body)));
  const std::string url = config.route->statsURL(config.appleAppID);
  TrakelleUtils::logRequestContent(0, url, text);
  const auto parsed = URL::parse(url);
  if (!parsed) return;
  // The body is already finished text and the block holds the client itself, so the send does not
  // need the state to be alive when the queue reaches it.
  state.serial->async([client = state.httpClient, url = *parsed, text = std::move(text)] {
    client->sendRequestWithConfiguration(url, text);
  });
}

}  // namespace trakelle
