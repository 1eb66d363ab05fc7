#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "diagnostics/TKSDKCollectedLogs.h"
#include "diagnostics/TKSDKLogBaseClient.h"
#include "platform/data/Value.h"

namespace trakelle {

class TKSDKLogUploadDataSource;

// Collects the client's own log lines while the remote configuration asks for them, and
// hands them for an encrypted upload at the first hub flush after the app went to the
// background. Option 0 off, 1 on, 2 undecided.
class TKSDKRemoteDebuggerClient final : public TKSDKLogBaseClient {
 public:
  static constexpr std::uint64_t kByteBudget = 98245;
  static constexpr std::string_view kLimitLine =
      "+~+~ The limit has been exceeded, and no more data is available. +~+~";

  static std::shared_ptr<TKSDKRemoteDebuggerClient> sharedInstance();
  TKSDKRemoteDebuggerClient();

  std::string name() const override { return "[Trakelle RemoteDebugger]"; }
  void logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) override;
  void flush() override;

  // Client queue only.
  void purgeLogs();
  Value::Dictionary deviceInfo() const;
  std::string timeInfo() const { return logs_.timeInfo(); }
  const TKSDKCollectedLogs& logs() const { return logs_; }

  void setDidEnterBackground(bool value) { didEnterBackground_.store(value); }
  bool didEnterBackground() const { return didEnterBackground_.load(); }
  // Both land between two messages.
  void setExceptionalString(std::string devKey);
  void setDataSource(std::shared_ptr<TKSDKLogUploadDataSource> dataSource);

 private:
  std::atomic<bool> didEnterBackground_{false};
  // Client queue only.
  TKSDKCollectedLogs logs_{kByteBudget};
  mutable std::mutex mutex_;
  std::shared_ptr<TKSDKLogUploadDataSource> dataSource_;
};

}  // namespace trakelle
