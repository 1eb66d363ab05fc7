/*
 * Collects log lines in memory and, on a hub flush with monitoring on, turns them into one text
 * with device facts and hands it to the data source. Collecting, purging and flushing share the
 * client's queue, so the collected lines need no lock. The data source can be set from another
 * thread and is guarded by a mutex instead.
 */
#include "diagnostics/TKSDKLogProxyClient.h"

#include "device/TKSDKDevice.h"
#include "diagnostics/TKSDKLogUploadDataSource.h"
#include "platform/app/Bundle.h"
#include "platform/base/Assert.h"
#include "platform/base/Platform.h"
#include "platform/data/Format.h"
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

std::shared_ptr<TKSDKLogProxyClient> TKSDKLogProxyClient::sharedInstance() {
  static auto* instance = new std::shared_ptr<TKSDKLogProxyClient>(std::make_shared<TKSDKLogProxyClient>());
  return *instance;
}

// Starting undecided keeps the lines logged before an option arrives: with 2 they are collected
// but flush leaves them in place, and a later 1 sends them.
TKSDKLogProxyClient::TKSDKLogProxyClient() : TKSDKLogBaseClient("[Trakelle Proxy]", kUndecided) {}

void TKSDKLogProxyClient::logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) {
  TKSDK_ASSERT(isOnInternalLoggerQueue(), "logMessage should only be executed on internal queue");
  if (!message || loggerOptionOnQueue() == 0) return;
  logs_.add(*message);
}

void TKSDKLogProxyClient::purgeLogs() {
  TKSDK_ASSERT(isOnInternalLoggerQueue(), "purgeLogs should only be executed on internal queue");
  logs_.purge();
}

void TKSDKLogProxyClient::setExceptionalString(std::string devKey) {
  setOnClientQueue([this, devKey = std::move(devKey)] { logs_.setExceptionalString(devKey); });
}

void TKSDKLogProxyClient::setDataSource(std::shared_ptr<TKSDKLogUploadDataSource> dataSource) {
  std::lock_guard lock(mutex_);
  dataSource_ = std::move(dataSource);
}

Value::Dictionary TKSDKLogProxyClient::deviceInfo() const {
  std::shared_ptr<TKSDKLogUploadDataSource> source;
  {
    // The lock covers only copying the pointer. The calls into the source run without it, so a
    // source that calls setDataSource does not block on itself, and the copy keeps it alive
    // meanwhile.
    std::lock_guard lock(mutex_);
    source = dataSource_;
  }
  // The service reads these placeholders as they are spelled.
  Value::Dictionary info{{"brand", "Apple"},
                         {"platform", TKSDKDevice::systemName()},
                         {"model", TKSDKDevice::model()},
                         {"platform_version", TKSDKDevice::systemVersion()},
                         {"advertiserId", "unimplemeted"},
                         {"originalTrakelleId", "unimplemented"},
                         {"launch_counter", "unimplemented"}};
  // Without a source these four keys are absent rather than empty; app_version is likewise left
  // out when the bundle gives no version.
  if (source) {
    info["sdk_version"] = source->sdkVersion();
    info["devkey"] = source->devKey();
    info["uid"] = source->trakelleUID();
    info["app_id"] = source->appleAppID();
  }
  if (auto version = bundleVersion()) info["app_version"] = *version;
  return info;
}

void TKSDKLogProxyClient::flush() {
  const auto option = loggerOptionOnQueue();
  if (option == 0 || option == kUndecided || logs_.size() == 0) return;
  // Count and size are read before the notice is appended, so it reports the lines gathered up to
  // now without itself. With 3 lines collected it says 3 items, while the payload carries the
  // notice too.
  const auto count = static_cast<std::int64_t>(logs_.lines().size());
  const auto size = static_cast<std::int64_t>(logs_.size());
  logs_.appendRaw(formatString("[PROXY] Will remove %zd items, size: %zd", count, size));
  Value::Dictionary payload = deviceInfo();
  Value::Array data;
  data.reserve(logs_.lines().size());
  for (const auto& line : logs_.lines()) data.emplace_back(line);
  payload["data"] = std::move(data);
  const std::string text = tksdk_stringify(Value(std::move(payload)));
  // The lines are already copied into the text, so the buffer can be emptied before the upload
  // call. They are dropped here even when no source is set.
  purgeLogs();
  std::shared_ptr<TKSDKLogUploadDataSource> source;
  {
    std::lock_guard lock(mutex_);
    source = dataSource_;
  }
  if (source && !text.empty()) source->remoteDebuggingCall(text);
}

}  // namespace trakelle
