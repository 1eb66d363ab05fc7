#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/TKSDKCollectedLogs.h"
#include "diagnostics/TKSDKLogBaseClient.h"

namespace trakelle {

class TKSDKLogUploadDataSource;

// A log client that keeps the hub's lines within a byte budget for an upload of its own
// (the remote debugger and the proxy). Its option starts undecided: lines are collected
// before anyone has said whether they will be sent.
class TKSDKCollectingLogClient : public TKSDKLogBaseClient {
 public:
  static constexpr std::uint64_t kUndecided = 2;

  void logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) override;
  // Until a flush purges what it collected, a full budget takes no more lines.
  bool takesPlainMessages() const override { return loggerOptionOnQueue() != 0 && logs_.size() <= logs_.budget(); }
  // Client queue only.
  void purgeLogs();
  std::string timeInfo() const { return logs_.timeInfo(); }
  const TKSDKCollectedLogs& logs() const { return logs_; }
  // Both land between two messages.
  void setExceptionalString(std::string devKey);
  void setDataSource(std::shared_ptr<TKSDKLogUploadDataSource> dataSource);

 protected:
  TKSDKCollectingLogClient(std::string name, std::uint64_t byteBudget);
  std::shared_ptr<TKSDKLogUploadDataSource> dataSource() const;
  // The app's CFBundleVersion, for the upload's description of the device.
  static std::optional<std::string> bundleVersion();

  // Client queue only.
  TKSDKCollectedLogs logs_;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TKSDKLogUploadDataSource> dataSource_;
};

}  // namespace trakelle
