#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "diagnostics/TKSDKCollectingLogClient.h"
#include "platform/data/Value.h"

namespace trakelle {

// Collects log lines from start-up and, once a launch answer asked for monitoring, hands
// them for a plain upload at every hub flush. Option 0 off, 1 on, 2 undecided (collects,
// sends nothing).
class TKSDKLogProxyClient final : public TKSDKCollectingLogClient {
 public:
  static constexpr std::uint64_t kByteBudget = 204800;

  static std::shared_ptr<TKSDKLogProxyClient> sharedInstance();
  TKSDKLogProxyClient();

  std::string name() const override { return "[Trakelle Proxy]"; }
  void flush() override;

  Value::Dictionary deviceInfo() const;
};

}  // namespace trakelle
