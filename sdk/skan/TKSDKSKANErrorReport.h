/*
 * Holds the data of one conversion value report and declares how it becomes a request body. The
 * constructor fills in the context and the error; the request UUID and the platform's report data
 * are added through setters. dictionary() is virtual so that a derived report can build a
 * different body from the protected helpers.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

// A conversion value the platform refused, as the service's report endpoint takes it.
class TKSDKSKANErrorReport {
 public:
  // The timestamp is not a parameter: it is taken from the platform clock during construction. The
  // appId passed in is stored in its qualified form, so appId() can differ from the argument.
  TKSDKSKANErrorReport(std::int64_t conversionValue, double cv_req_device_ts, std::string SKANMode,
                       std::string installTime, std::string trakelleId, std::string appId, std::string SDKVersion,
                       std::string OSVersion, std::optional<TKSDKError> SKANError);
  virtual ~TKSDKSKANErrorReport() = default;

  // The platform's name for an error code; "unhandled_error" for codes it does not have.
  static std::string translateErrorName(std::int64_t code);

  // Builds a new dictionary on each call, so the caller may add to the result without changing the
  // report.
  virtual Value::Dictionary dictionary() const;
  std::string description() const;

  // Whole seconds since 1970, when the report was made.
  std::int64_t timestamp() const { return _timestamp; }
  double cv_req_device_ts() const { return _cv_req_device_ts; }
  const std::string& SKANMode() const { return _SKANMode; }
  const std::string& installTime() const { return _installTime; }
  const std::string& trakelleId() const { return _trakelleId; }
  const std::string& appId() const { return _appId; }
  std::int64_t conversionValue() const { return _conversionValue; }
  const std::string& SDKVersion() const { return _SDKVersion; }
  const std::string& OSVersion() const { return _OSVersion; }
  const std::optional<TKSDKError>& SKANError() const { return _SKANError; }
  const std::optional<std::string>& errorName() const { return _errorName; }
  std::int64_t errorCode() const { return _errorCode; }
  const std::optional<std::string>& errorDescription() const { return _errorDescription; }
  const std::optional<std::string>& requestUUID() const { return _requestUUID; }
  void setRequestUUID(std::optional<std::string> uuid) { _requestUUID = std::move(uuid); }
  const std::optional<Value::Dictionary>& skanUPCVReportData() const { return _skanUPCVReportData; }
  void setSkanUPCVReportData(std::optional<Value::Dictionary> data) { _skanUPCVReportData = std::move(data); }

 protected:
  // The entries every report starts from.
  void addContext(Value::Dictionary& body) const;
  // Adds nothing when the report has no error.
  void addError(Value::Dictionary& body) const;

 private:
  std::int64_t _timestamp = 0;
  double _cv_req_device_ts = 0;
  std::string _SKANMode;
  std::string _installTime;
  std::string _trakelleId;
  std::string _appId;
  std::int64_t _conversionValue = 0;
  std::string _SDKVersion;
  std::string _OSVersion;
  std::optional<TKSDKError> _SKANError;
  // Set together with the code and description, and just when _SKANError holds a value.
  std::optional<std::string> _errorName;
  // 0 both without an error and for the platform's first error code, so test _SKANError to tell
  // them apart.
  std::int64_t _errorCode = 0;
  std::optional<std::string> _errorDescription;
  // This class's own dictionary() writes neither this nor the report data below;
  // TKSDKSKANMonitoringReport does.
  std::optional<std::string> _requestUUID;
  std::optional<Value::Dictionary> _skanUPCVReportData;
};

}  // namespace trakelle
