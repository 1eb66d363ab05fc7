#pragma once

#include <memory>
#include <string>

namespace trakelle {

class DispatchQueue;
class TKSDKLogBaseClient;
class TKSDKPluginInfo;
class TKSDKRouter;

// The facade's seam to the log clients beside the console: exception capture, the proxy
// (monitor) client and the remote debugger. It lives here, not with the facade's other
// seams, so that the diagnostics implement it without knowing the facade. The pointers are
// nothing until those clients exist.
class TKSDKDiagnosticsComponent {
 public:
  virtual ~TKSDKDiagnosticsComponent() = default;
  virtual std::shared_ptr<TKSDKLogBaseClient> exceptionClient() { return nullptr; }
  virtual std::shared_ptr<TKSDKLogBaseClient> proxyClient() { return nullptr; }
  virtual std::shared_ptr<TKSDKLogBaseClient> remoteDebuggerClient() { return nullptr; }
  // What the exception client needs to upload on its own.
  virtual void setExceptionDevKey(const std::string& devKey) { (void)devKey; }
  virtual void setExceptionAppleAppID(const std::string& appId) { (void)appId; }
  virtual void setExceptionRouter(const TKSDKRouter& router) { (void)router; }
  virtual void setExceptionQueue(const std::shared_ptr<DispatchQueue>& queue) { (void)queue; }
  virtual void setExceptionPluginInfo(const TKSDKPluginInfo& info) { (void)info; }
  // The exception and remote-debug clients upload what they hold when the app leaves.
  virtual void setDidEnterBackground(bool didEnterBackground) { (void)didEnterBackground; }
};

}  // namespace trakelle
