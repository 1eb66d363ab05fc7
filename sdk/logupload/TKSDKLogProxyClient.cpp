#include "logupload/TKSDKLogProxyClient.h"

#include "device/TKSDKDevice.h"
#include "diagnostics/TKSDKLogUploadDataSource.h"
#include "platform/app/Bundle.h"
#include "platform/base/Assert.h"
#include "platform/base/Platform.h"
#include "platform/data/Format.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

std::shared_ptr<TKSDKLogProxyClient> TKSDKLogProxyClient::sharedInstance() {
  static auto* instance = new std::shared_ptr<TKSDKLogProxyClient>(std::make_shared<TKSDKLogProxyClient>());
  return *instance;
}

TKSDKLogProxyClient::TKSDKLogProxyClient() : TKSDKCollectingLogClient("[Trakelle Proxy]", kByteBudget) {}

Value::Dictionary TKSDKLogProxyClient::deviceInfo() const {
  const auto source = dataSource();
  // The service reads these placeholders as they are spelled.
  Value::Dictionary info{{"brand", "Apple"},
                         {"platform", TKSDKDevice::systemName()},
                         {"model", TKSDKDevice::model()},
                         {"platform_version", TKSDKDevice::systemVersion()},
                         {"advertiserId", "unimplemeted"},
                         {"originalTrakelleId", "unimplemented"},
                         {"launch_counter", "unimplemented"}};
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
  const auto count = static_cast<std::int64_t>(logs_.lines().size());
  const auto size = static_cast<std::int64_t>(logs_.size());
  logs_.appendRaw(formatString("[PROXY] Will remove %zd items, size: %zd", count, size));
  Value::Dictionary payload = deviceInfo();
  Value::Array data;
  data.reserve(logs_.lines().size());
  for (const auto& line : logs_.lines()) data.emplace_back(line);
  payload["data"] = std::move(data);
  const std::string text = tksdk_stringify(Value(std::move(payload)));
  purgeLogs();
  const auto source = dataSource();
  if (source && !text.empty()) source->remoteDebuggingCall(text);
}

}  // namespace trakelle
