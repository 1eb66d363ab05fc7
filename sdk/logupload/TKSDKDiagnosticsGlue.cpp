#include "logupload/TKSDKDiagnosticsGlue.h"

#include "logupload/TKSDKLogExceptionClient.h"
#include "logupload/TKSDKLogProxyClient.h"
#include "logupload/TKSDKRemoteDebuggerClient.h"
#include "request/TKSDKPluginInfo.h"
#include "request/TKSDKRouter.h"

namespace trakelle {

TKSDKDiagnosticsGlue::TKSDKDiagnosticsGlue(std::shared_ptr<TKSDKLogUploadDataSource> dataSource) {
  // The clients live for the process; the facade of the moment is the one they report to.
  TKSDKLogExceptionClient::sharedInstance()->setDataSource(dataSource);
  TKSDKLogProxyClient::sharedInstance()->setDataSource(dataSource);
  TKSDKRemoteDebuggerClient::sharedInstance()->setDataSource(std::move(dataSource));
}

std::shared_ptr<TKSDKLogBaseClient> TKSDKDiagnosticsGlue::exceptionClient() {
  return TKSDKLogExceptionClient::sharedInstance();
}

std::shared_ptr<TKSDKLogBaseClient> TKSDKDiagnosticsGlue::proxyClient() {
  return TKSDKLogProxyClient::sharedInstance();
}

std::shared_ptr<TKSDKLogBaseClient> TKSDKDiagnosticsGlue::remoteDebuggerClient() {
  return TKSDKRemoteDebuggerClient::sharedInstance();
}

void TKSDKDiagnosticsGlue::setExceptionDevKey(const std::string& devKey) {
  TKSDKLogExceptionClient::sharedInstance()->setTrakelleDevKey(devKey);
  // The uploaded lines show the key as the console does.
  TKSDKLogProxyClient::sharedInstance()->setExceptionalString(devKey);
  TKSDKRemoteDebuggerClient::sharedInstance()->setExceptionalString(devKey);
}

void TKSDKDiagnosticsGlue::setExceptionAppleAppID(const std::string& appId) {
  TKSDKLogExceptionClient::sharedInstance()->setAppleAppId(appId);
}

void TKSDKDiagnosticsGlue::setExceptionRouter(const TKSDKRouter& router) {
  TKSDKLogExceptionClient::sharedInstance()->setRoute(std::make_shared<const TKSDKRouter>(router));
}

void TKSDKDiagnosticsGlue::setExceptionQueue(const std::shared_ptr<DispatchQueue>& queue) {
  TKSDKLogExceptionClient::sharedInstance()->setQueue(queue);
}

void TKSDKDiagnosticsGlue::setExceptionPluginInfo(const TKSDKPluginInfo& info) {
  TKSDKLogExceptionClient::sharedInstance()->setPluginInfo(info);
}

void TKSDKDiagnosticsGlue::setDidEnterBackground(bool didEnterBackground) {
  TKSDKLogExceptionClient::sharedInstance()->setDidEnterBackground(didEnterBackground);
  TKSDKRemoteDebuggerClient::sharedInstance()->setDidEnterBackground(didEnterBackground);
}

}  // namespace trakelle
