#pragma once

#include "skan/TKSDKSKANErrorReport.h"

namespace trakelle {

// What an SKAdNetwork 4 call did, success or not, with the platform report on top.
class TKSDKSKANMonitoringReport : public TKSDKSKANErrorReport {
 public:
  TKSDKSKANMonitoringReport(Value::Dictionary report, std::string requestUUID, double cv_req_device_ts,
                            std::string SKANMode, std::string installTime, std::string trakelleId, std::string appId,
                            std::string SDKVersion, std::string OSVersion, std::optional<TKSDKError> SKANError);

  Value::Dictionary dictionary() const override;
};

}  // namespace trakelle
