#include "logupload/TKSDKRemoteDebuggerClient.h"

#include "device/TKSDKDevice.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogUploadDataSource.h"
#include "platform/app/Bundle.h"
#include "platform/base/Assert.h"
#include "platform/base/Platform.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

std::shared_ptr<TKSDKRemoteDebuggerClient> TKSDKRemoteDebuggerClient::sharedInstance() {
  static auto* instance = new std::shared_ptr<TKSDKRemoteDebuggerClient>(std::make_shared<TKSDKRemoteDebuggerClient>());
  return *instance;
}

TKSDKRemoteDebuggerClient::TKSDKRemoteDebuggerClient()
    : TKSDKCollectingLogClient("[Trakelle RemoteDebugger]", kByteBudget) {}

Value::Dictionary TKSDKRemoteDebuggerClient::deviceInfo() const {
  const auto source = dataSource();
  Value::Dictionary info{{"platform", TKSDKDevice::systemName()}, {"launch_counter", "unimplemented"}};
  if (source) {
    if (auto advertiser = source->advertisingIdentifier()) info["advertiserId"] = *advertiser;
    const std::string uid = source->trakelleUID();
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
  if (logs_.trimToBudget()) logs_.appendRaw(std::string(kLimitLine));
  Value::Dictionary payload = deviceInfo();
  Value::Array data;
  data.reserve(logs_.lines().size());
  for (const auto& line : logs_.lines()) data.emplace_back(line);
  payload["data"] = std::move(data);
  const std::string text = tksdk_stringify(Value(std::move(payload)));
  purgeLogs();
  const auto source = dataSource();
  if (source && !text.empty()) source->remoteDebuggingCallV2(text);
}

}  // namespace trakelle
