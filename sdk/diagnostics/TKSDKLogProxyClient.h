#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "diagnostics/TKSDKCollectedLogs.h"
#include "diagnostics/TKSDKLogBaseClient.h"
#include "platform/data/Value.h"

namespace trakelle {

class TKSDKLogUploadDataSource;

// Collects log lines from start-up and, once a launch answer asked for monitoring, hands
// them for a plain upload at every hub flush. Option 0 off, 1 on, 2 undecided (collects,
// sends nothing).
class TKSDKLogProxyClient final : public TKSDKLogBaseClient {
 public:
  static constexpr std::uint64_t kByteBudget = 204800;

  static std::shared_ptr<TKSDKLogProxyClient> sharedInstance();
  TKSDKLogProxyClient();

  std::string name() const override { return "[Trakelle Proxy]"; }
  void logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) override;
  void flush() override;

  // Client queue only.
  void purgeLogs();
  Value::Dictionary deviceInfo() const;
  std::string timeInfo() const { return logs_.timeInfo(); }
  const TKSDKCollectedLogs& logs() const { return logs_; }

  void setExceptionalString(std::string devKey);
  void setDataSource(std::shared_ptr<TKSDKLogUploadDataSource> dataSource);

 private:
  TKSDKCollectedLogs logs_{kByteBudget};
  mutable std::mutex mutex_;
  std::shared_ptr<TKSDKLogUploadDataSource> dataSource_;
};

}  // namespace trakelle
