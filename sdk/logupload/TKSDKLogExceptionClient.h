#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/TKSDKException.h"
#include "diagnostics/TKSDKLogBaseClient.h"
#include "diagnostics/TKSDKExceptionUploadSwitch.h"
#include "platform/data/Value.h"
#include "request/TKSDKPluginInfo.h"

namespace trakelle {

class DispatchQueue;
class TKSDKLogUploadDataSource;
class TKSDKRouter;
class URLSession;

// Collects the client's exception records into the cache while the remote configuration
// switches the feature on, and uploads them in one batch when the app has gone to the
// background and enough occurrences have accumulated.
class TKSDKLogExceptionClient final : public TKSDKLogBaseClient {
 public:
  static std::shared_ptr<TKSDKLogExceptionClient> sharedInstance();

  TKSDKLogExceptionClient();

  std::string name() const override { return "Trakelle Exception Client"; }
  void logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) override;
  void flush() override;
  // It keeps exception records only.
  bool takesPlainMessages() const override { return false; }

  // Called whenever a remote configuration is applied, with its exception-manager feature.
  void setUploadSwitch(std::shared_ptr<const TKSDKExceptionUploadSwitch> candidate);
  std::shared_ptr<const TKSDKExceptionUploadSwitch> configuration() const;

  // {"deviceInfo": {...}, "excs": [...]}.
  Value::Dictionary generateEXMPayloadWithExceptions(const std::vector<TKSDKException>& exceptions) const;

  void setDidEnterBackground(bool value);
  bool didEnterBackground() const;
  void setTrakelleDevKey(std::string devKey);
  void setAppleAppId(std::string appId);
  void setPluginInfo(TKSDKPluginInfo info);
  void setRoute(std::shared_ptr<const TKSDKRouter> route);
  void setQueue(std::shared_ptr<DispatchQueue> queue);
  void setStorage(std::shared_ptr<TKSDKExceptionUploadExpiry> storage);
  void setDataSource(std::shared_ptr<TKSDKLogUploadDataSource> dataSource);
  // The shared session unless another is given (tests).
  void setSession(std::shared_ptr<URLSession> session);
  // Forgets everything the facade gave and the applied configuration (tests).
  void reset();

 private:
  // Posts the batch; once a 2xx answer arrived, deletes exactly those records.
  void logExceptions(const std::vector<TKSDKException>& exceptions, const Value::Dictionary& payload);

  mutable std::mutex mutex_;
  bool didEnterBackground_ = false;
  bool uploading_ = false;
  std::string devKey_;
  std::string appleAppId_;
  TKSDKPluginInfo pluginInfo_;
  std::shared_ptr<const TKSDKRouter> route_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<TKSDKExceptionUploadExpiry> storage_;
  std::shared_ptr<TKSDKLogUploadDataSource> dataSource_;
  std::shared_ptr<URLSession> session_;
  std::shared_ptr<const TKSDKExceptionUploadSwitch> configuration_;
};

}  // namespace trakelle
