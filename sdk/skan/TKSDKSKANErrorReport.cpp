/*
 * Turns one conversion value update, and the error it may have met, into a log body for the
 * service. The constructor copies in the context, stamps the time and unpacks the error.
 * dictionary() then builds the body from addContext() and addError(), two steps that the
 * monitoring report shares for its own body. As the time is taken at construction, building the
 * body later or twice gives the same timestamp.
 */
#include "skan/TKSDKSKANErrorReport.h"

#include <array>
#include <cmath>

#include "platform/base/Platform.h"
#include "platform/data/Format.h"
#include "platform/device/AdAttributionKit.h"
#include "platform/time/Clock.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {
// The position is the error code, so 0 is "impressionMissingRequiredValue" and 6
// "invalidConversionValue". Inserting or reordering entries would rename the errors in the
// reports.
constexpr std::array<std::string_view, 11> kErrorNames = {
    "impressionMissingRequiredValue",
    "unsupported",
    "adNetworkIdMissing",
    "mismatchedSourceAppId",
    "impressionNotFound",
    "invalidCampaignId",
    "invalidConversionValue",
    "invalidSourceAppId",
    "invalidAdvertisedAppId",
    "invalidVersion",
    "unknown",
};
}  // namespace

TKSDKSKANErrorReport::TKSDKSKANErrorReport(std::int64_t conversionValue, double cv_req_device_ts, std::string SKANMode,
                                           std::string installTime, std::string trakelleId, std::string appId,
                                           std::string SDKVersion, std::string OSVersion,
                                           std::optional<TKSDKError> SKANError)
    : _timestamp(static_cast<std::int64_t>(std::llround(Platform::clock()->now()))),
      _cv_req_device_ts(cv_req_device_ts),
      _SKANMode(std::move(SKANMode)),
      _installTime(std::move(installTime)),
      _trakelleId(std::move(trakelleId)),
      _appId(TrakelleUtils::qualifiedAppleAppId(appId)),
      _conversionValue(conversionValue),
      _SDKVersion(std::move(SDKVersion)),
      _OSVersion(std::move(OSVersion)),
      _SKANError(std::move(SKANError)) {
  if (_SKANError) {
    _errorName = translateErrorName(_SKANError->code());
    _errorCode = _SKANError->code();
    _errorDescription = _SKANError->localizedDescription().value_or("");
  }
}

// The range check comes before the cast, as a negative code would turn into a huge index. Code 10
// still gives "unknown", while 11 and -1 give "unhandled_error".
std::string TKSDKSKANErrorReport::translateErrorName(std::int64_t code) {
  if (code < 0 || code >= static_cast<std::int64_t>(kErrorNames.size())) return "unhandled_error";
  return std::string(kErrorNames[static_cast<std::size_t>(code)]);
}

void TKSDKSKANErrorReport::addContext(Value::Dictionary& body) const {
  body["timestamp"] = _timestamp;
  body["app_id"] = _appId;
  body["trakelle_id"] = _trakelleId;
  body["os_version"] = _OSVersion;
  body["sdk_version"] = _SDKVersion;
  body["skan_mode"] = _SKANMode;
  body["install_time"] = _installTime;
}

// Without an error no error key is written at all, not even a zero code.
void TKSDKSKANErrorReport::addError(Value::Dictionary& body) const {
  if (!_SKANError) return;
  if (_errorName) body["error_name"] = *_errorName;
  body["error_code"] = _errorCode;
  if (_errorDescription) body["error_description"] = *_errorDescription;
}

Value::Dictionary TKSDKSKANErrorReport::dictionary() const {
  Value::Dictionary body;
  addContext(body);
  body["cv_req_device_ts"] = _cv_req_device_ts;
  body["conversion_value"] = _conversionValue;
  addError(body);
  // Both frameworks refused: the second one's reason goes along, or it would be seen nowhere.
  const auto& second = _SKANError ? _SKANError->underlyingError() : nullptr;
  // An underlying error of another domain is left out, so the "aak_" keys speak of
  // AdAttributionKit alone.
  if (second && second->domain() == AdAttributionKit::kErrorDomain) {
    body["aak_error_code"] = second->code();
    body["aak_error"] = second->localizedDescription().value_or("");
  }
  body["subject"] = "sdk-cv-error-log";
  return body;
}

// The arguments must keep the order and types of the format: the integers are widened to match
// %lld, and an absent name or description prints as "(null)".
std::string TKSDKSKANErrorReport::description() const {
  return formatString("%lld\n%f\n%@\n%@\n%@\n%@\n%lld\n%@\n%@\n%@\n%lld\n%@", static_cast<long long>(_timestamp),
                      _cv_req_device_ts, _SKANMode, _installTime, _trakelleId, _appId,
                      static_cast<long long>(_conversionValue), _SDKVersion, _OSVersion, _errorName.value_or("(null)"),
                      static_cast<long long>(_errorCode), _errorDescription.value_or("(null)"));
}

}  // namespace trakelle
