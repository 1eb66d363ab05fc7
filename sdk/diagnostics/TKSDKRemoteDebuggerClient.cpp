/*
 * Gathers log lines for the encrypted upload and sends them only when a flush comes with the
 * option on, lines present and the background entered. A flush that stops at one of these
 * conditions logs the reason and keeps what was collected. Otherwise the lines are trimmed, packed
 * with device facts, purged and handed to the data source. The lines belong to the client's queue,
 * the data source to a mutex.
 */
#include "diagnostics/TKSDKRemoteDebuggerClient.h"

#include "device/TKSDKDevice.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogUploadDataSource.h"
#include "platform/app/Bundle.h"
#include "platform/base/Assert.h"
#include "platform/base/Platform.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {
constexpr std::uint64_t kUndecided = 2;

std::optional<std::string> bundleVersion() {
  const auto bundle = Platform::mainBundle();
  if (!bundle) return std::nullopt;
  const auto version = bundle->objectForInfoDictionaryKey("CFBundleVersion");
  return version ? version->asString() : std::nullopt;
}
}  // namespace

std::shared_ptr<TKSDKRemoteDebuggerClient> TKSDKRemoteDebuggerClient::sharedInstance() {
  static auto* instance = new std::shared_ptr<TKSDKRemoteDebuggerClient>(std::make_shared<TKSDKRemoteDebuggerClient>());
  return *instance;
}

TKSDKRemoteDebuggerClient::TKSDKRemoteDebuggerClient() : TKSDKLogBaseClient("[Trakelle RemoteDebugger]", kUndecided) {}

void TKSDKRemoteDebuggerClient::logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) {
  TKSDK_ASSERT(isOnInternalLoggerQueue(), "logMessage should only be executed on internal queue");
  // Only option 0 refuses lines; undecided (2) still collects, so lines from before the decision
  // are there once the option turns on.
  if (!message || loggerOptionOnQueue() == 0) return;
  logs_.add(*message);
}

void TKSDKRemoteDebuggerClient::purgeLogs() {
  TKSDK_ASSERT(isOnInternalLoggerQueue(), "purgeLogs should only be executed on internal queue");
  logs_.purge();
}

void TKSDKRemoteDebuggerClient::setExceptionalString(std::string devKey) {
  setOnClientQueue([this, devKey = std::move(devKey)] { logs_.setExceptionalString(devKey); });
}

void TKSDKRemoteDebuggerClient::setDataSource(std::shared_ptr<TKSDKLogUploadDataSource> dataSource) {
  std::lock_guard lock(mutex_);
  dataSource_ = std::move(dataSource);
}

Value::Dictionary TKSDKRemoteDebuggerClient::deviceInfo() const {
  std::shared_ptr<TKSDKLogUploadDataSource> source;
  {
    std::lock_guard lock(mutex_);
    source = dataSource_;
  }
  Value::Dictionary info{{"platform", TKSDKDevice::systemName()}, {"launch_counter", "unimplemented"}};
  if (source) {
    // The advertising identifier is optional, and its key is left out when the source has none.
    if (auto advertiser = source->advertisingIdentifier()) info["advertiserId"] = *advertiser;
    const std::string uid = source->trakelleUID();
    // One identifier is sent under two keys, read once so that both hold the same value.
    info["originalTrakelleId"] = uid;
    info["uid"] = uid;
    info["sdk_version"] = source->sdkVersion();
    info["app_id"] = source->appleAppID();
  }
  if (auto version = bundleVersion()) info["app_version"] = *version;
  return info;
}

void TKSDKRemoteDebuggerClient::flush() {
  const auto option = loggerOptionOnQueue();
  if (option == 0) {
    // Logging from inside a flush works because tklog is asynchronous: the line joins a batch that
    // the hub runs after this flush. Waiting for it here would block, since the hub is itself
    // waiting for this client.
    tklog("[RDC] Remote Debugger Client is disabled\n");
    return;
  }
  if (option == kUndecided) {
    tklog("[RDC] RemoteDebugger Client is in `skip` mode\n");
    return;
  }
  if (logs_.size() == 0) {
    tklog("[RDC] No logs to send.\n");
    return;
  }
  if (!didEnterBackground()) {
    tklog("[RDC] Flush called not on didEnterBackground.\n");
    return;
  }
  // The limit line is added after trimming, so this trim cannot remove it and it ends up last in
  // the upload.
  if (logs_.trimToBudget()) logs_.appendRaw(std::string(kLimitLine));
  Value::Dictionary payload = deviceInfo();
  Value::Array data;
  data.reserve(logs_.lines().size());
  for (const auto& line : logs_.lines()) data.emplace_back(line);
  payload["data"] = std::move(data);
  const std::string text = tksdk_stringify(Value(std::move(payload)));
  // From here on the text is the only copy of the lines; new messages start an empty collection.
  purgeLogs();
  std::shared_ptr<TKSDKLogUploadDataSource> source;
  {
    std::lock_guard lock(mutex_);
    source = dataSource_;
  }
  if (source && !text.empty()) source->remoteDebuggingCallV2(text);
}

}  // namespace trakelle
