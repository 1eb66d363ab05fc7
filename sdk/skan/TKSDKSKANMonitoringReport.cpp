/*
 * Builds the log body for an SKAdNetwork 4 update on top of the error report's context and error
 * steps. The subject tells success from failure by whether an error was given.
 */
#include "skan/TKSDKSKANMonitoringReport.h"

namespace trakelle {

// The base gets 0 as its conversion value because dictionary() below doesn't send that field.
TKSDKSKANMonitoringReport::TKSDKSKANMonitoringReport(Value::Dictionary report, std::string requestUUID,
                                                     double cv_req_device_ts, std::string SKANMode,
                                                     std::string installTime, std::string trakelleId, std::string appId,
                                                     std::string SDKVersion, std::string OSVersion,
                                                     std::optional<TKSDKError> SKANError)
    : TKSDKSKANErrorReport(0, cv_req_device_ts, std::move(SKANMode), std::move(installTime), std::move(trakelleId),
                           std::move(appId), std::move(SDKVersion), std::move(OSVersion), std::move(SKANError)) {
  setRequestUUID(std::move(requestUUID));
  setSkanUPCVReportData(std::move(report));
}

Value::Dictionary TKSDKSKANMonitoringReport::dictionary() const {
  Value::Dictionary body;
  addContext(body);
  body["subject"] = SKANError() ? "sdk-cv-skan4-error-log" : "sdk-cv-skan4-success-log";
  if (requestUUID()) body["gcv_transaction_id"] = *requestUUID();
  addError(body);
  if (skanUPCVReportData()) {
    // Copied last, so an entry of the platform report replaces a key of the same name set above.
    for (const auto& [key, value] : *skanUPCVReportData()) body[key] = value;
  }
  return body;
}

}  // namespace trakelle
