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
};

}  // namespace trakelle
