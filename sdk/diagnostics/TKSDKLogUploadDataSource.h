#pragma once

#include <optional>
#include <string>

namespace trakelle {

// What the uploading log clients ask of the facade: who the device is, and the uploads
// themselves (which decide on their own whether to send).
class TKSDKLogUploadDataSource {
 public:
  virtual ~TKSDKLogUploadDataSource() = default;

  virtual std::optional<std::string> advertisingIdentifier() const = 0;
  virtual std::string trakelleUID() const = 0;
  virtual std::string sdkVersion() const = 0;
  virtual std::string devKey() const = 0;
  virtual std::string appleAppID() const = 0;

  // Plain upload of the proxy's logs.
  virtual void remoteDebuggingCall(const std::string& data) = 0;
  // Encrypted upload of the remote debugger's logs.
  virtual void remoteDebuggingCallV2(const std::string& data) = 0;
};

}  // namespace trakelle
