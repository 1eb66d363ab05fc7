#pragma once

#include <memory>

#include "diagnostics/TKSDKDiagnosticsComponent.h"

namespace trakelle {

class TKSDKLogUploadDataSource;

// The facade's side of the uploading log clients: hands them what the facade learns (the
// developer key, the app, the router, its queue) and the way back for their uploads.
class TKSDKDiagnosticsGlue final : public TKSDKDiagnosticsComponent {
 public:
  explicit TKSDKDiagnosticsGlue(std::shared_ptr<TKSDKLogUploadDataSource> dataSource);

  std::shared_ptr<TKSDKLogBaseClient> exceptionClient() override;
  std::shared_ptr<TKSDKLogBaseClient> proxyClient() override;
  std::shared_ptr<TKSDKLogBaseClient> remoteDebuggerClient() override;
  void setExceptionDevKey(const std::string& devKey) override;
  void setExceptionAppleAppID(const std::string& appId) override;
  void setExceptionRouter(const TKSDKRouter& router) override;
  void setExceptionQueue(const std::shared_ptr<DispatchQueue>& queue) override;
  void setExceptionPluginInfo(const TKSDKPluginInfo& info) override;
  void setDidEnterBackground(bool didEnterBackground) override;
};

}  // namespace trakelle
