#pragma once

#include <memory>
#include <optional>
#include <string>

#include "diagnostics/TKSDKLogUploadDataSource.h"

namespace trakelle {

class TKSDKFacadeState;

// The facade as the uploading log clients see it. Holds the facade weakly: the clients
// outlive any one facade, and a dropped facade uploads nothing.
class TKSDKFacadeLogUploads final : public TKSDKLogUploadDataSource {
 public:
  explicit TKSDKFacadeLogUploads(std::weak_ptr<TKSDKFacadeState> state);

  std::optional<std::string> advertisingIdentifier() const override;
  std::string trakelleUID() const override;
  std::string sdkVersion() const override;
  std::string devKey() const override;
  std::string appleAppID() const override;

  // Unless stopped, a background upload to the remote-debug URL.
  void remoteDebuggingCall(const std::string& data) override;
  // Unless stopped, and only while the remote configuration wants this launch's logs: an
  // upload encrypted with the developer key.
  void remoteDebuggingCallV2(const std::string& data) override;

 private:
  std::weak_ptr<TKSDKFacadeState> state_;
};

}  // namespace trakelle
