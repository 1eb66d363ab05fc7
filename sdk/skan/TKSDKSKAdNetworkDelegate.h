#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

// What the engine and its adapters tell their owner. Called on the work queue.
class TKSDKSKAdNetworkDelegate {
 public:
  virtual ~TKSDKSKAdNetworkDelegate() = default;
  virtual void didUpdateSKAN(std::int64_t configurationStatus) = 0;
  // The platform refused a plain value; `cvReqDeviceTs` is the request timestamp in
  // milliseconds (0 for values the engine computed).
  virtual void didFailToUpdateConversionValue(std::int64_t value, double cvReqDeviceTs, const TKSDKError& error) = 0;
  // Every SKAdNetwork 4 call that did not end as a failure above, successes included.
  virtual void didUpdatePostbackConversionValueWithReport(const Value::Dictionary& report,
                                                          const std::string& requestUUID, double cvReqDeviceTs,
                                                          const std::optional<TKSDKError>& error) = 0;
};

}  // namespace trakelle
