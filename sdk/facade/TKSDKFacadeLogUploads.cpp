/*
 * Supplies the log clients with the facade's identifiers and sends their collected logs to the
 * remote-debug URLs. Methods that need the facade lock the weak pointer for the length of the
 * call; once the facade is gone, the getters answer nothing or an empty string and the uploads
 * return unsent. Each upload works from one configuration snapshot, so its stop flag, app id and
 * router belong to the same moment.
 */
#include "facade/TKSDKFacadeLogUploads.h"

#include "diagnostics/TKSDKLogConsoleClient.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"
#include "platform/data/Format.h"
#include "platform/net/URL.h"
#include "storage/TKSDKStorageProtocol.h"
#include "transport/TKSDKHTTPClientProtocol.h"

namespace trakelle {

namespace {

void printToSystemConsole(const std::string& line) {
  Platform::systemLog()->write("com.trakelle.lib", "TrakelleSDK", SystemLogLevel::Info, line);
}

}  // namespace

TKSDKFacadeLogUploads::TKSDKFacadeLogUploads(std::weak_ptr<TKSDKFacadeState> state) : state_(std::move(state)) {}

std::optional<std::string> TKSDKFacadeLogUploads::advertisingIdentifier() const {
  const auto state = state_.lock();
  if (!state) return std::nullopt;
  return state->read([](const TKSDKFacadeState::Config& c) { return c.advertisingIdentifier; });
}

// Also empty while the facade has no identity object. This is not a plain read: the first call in
// a process may generate the id and store it.
std::string TKSDKFacadeLogUploads::trakelleUID() const {
  const auto state = state_.lock();
  return state && state->identity ? state->identity->getTrakelleUID() : std::string();
}

std::string TKSDKFacadeLogUploads::sdkVersion() const {
  return formatString("version: %@ (build %@)", TKSDKVersion::kSDKVersion, TKSDKVersion::kBuildNumber);
}

std::string TKSDKFacadeLogUploads::devKey() const {
  const auto state = state_.lock();
  return state ? state->devKey() : std::string();
}

std::string TKSDKFacadeLogUploads::appleAppID() const {
  const auto state = state_.lock();
  return state ? state->appleAppID() : std::string();
}

void TKSDKFacadeLogUploads::remoteDebuggingCall(const std::string& data) {
  const auto state = state_.lock();
  if (!state) return;
  const auto config = state->snapshot();
  if (config.isStopped) return;
  const auto url = URL::parse(config.route->remoteDebugURL(config.appleAppID, config.anonymizeUser));
  // A URL that does not parse drops this upload without a log line or a retry.
  if (url) state->httpClient->sendRequestWithConfiguration(*url, data);
}

void TKSDKFacadeLogUploads::remoteDebuggingCallV2(const std::string& data) {
  const auto state = state_.lock();
  if (!state) return;
  const auto config = state->snapshot();
  if (config.isStopped) return;
  // Asked after the stop check, so a stopped facade never consults the remote configuration. The
  // default component answers false, which keeps this path silent until a real one is wired in.
  if (!state->components.remoteConfig->remoteDebugShouldReportFor(state->storage->launchCnt())) return;
  // The logs carry request bodies, and those carry the developer key: the console never
  // shows it.
  const auto mask = TKSDKLogConsoleClient::hiddenStringWithExceptionalString(config.devKey);
  // Only the printed copy is masked; the request below sends `data` unchanged.
  printToSystemConsole(formatString("SDK will send remote-debug logs: %@",
                                    TKSDKLogConsoleClient::replaceInMessage(data, config.devKey, mask)));
  printToSystemConsole(formatString("🧮 logs size: %zd)", data.size()));
  if (const auto url = URL::parse(config.route->remoteDebugV2URL(config.appleAppID))) {
    state->httpClient->sendEncryptedRequestWith(*url, config.devKey, data);
  }
}

}  // namespace trakelle
