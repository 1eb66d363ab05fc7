#pragma once

#include <cstdint>
#include <string>

namespace trakelle {

class TKSDKSKAdNetworkS2SMessage;

// One way of handing conversion values to the platform, chosen by OS version. Each call
// answers the value it handed over or a negative result (TKSDKSKAdNetworkResult).
class SKAdNetworkImplementation {
 public:
  virtual ~SKAdNetworkImplementation() = default;
  virtual std::int64_t registerSKAdWithConversionValue(std::int64_t value) = 0;
  virtual std::int64_t updateConversionValueWith(std::int64_t value, double requestTimestamp) = 0;
  virtual std::int64_t updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message,
                                                                double requestTimestamp,
                                                                const std::string& requestUUID) = 0;

  // Platforms that measure a re-engagement over a window of its own: whether one is open now,
  // so the engine keeps deciding values for it once the install's window has ended.
  virtual bool hasOpenReengagementWindow() { return false; }
  // Said by the engine before each value it hands over: whether the install's window is open.
  virtual void setInstallWindowOpen(bool /*open*/) {}
};

}  // namespace trakelle
