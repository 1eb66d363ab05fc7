#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "diagnostics/TKSDKCollectingLogClient.h"
#include "platform/data/Value.h"

namespace trakelle {

// Collects the client's own log lines while the remote configuration asks for them, and
// hands them for an encrypted upload at the first hub flush after the app went to the
// background. Option 0 off, 1 on, 2 undecided.
class TKSDKRemoteDebuggerClient final : public TKSDKCollectingLogClient {
 public:
  static constexpr std::uint64_t kByteBudget = 98245;
  static constexpr std::string_view kLimitLine =
      "+~+~ The limit has been exceeded, and no more data is available. +~+~";

  static std::shared_ptr<TKSDKRemoteDebuggerClient> sharedInstance();
  TKSDKRemoteDebuggerClient();

  std::string name() const override { return "[Trakelle RemoteDebugger]"; }
  void flush() override;

  Value::Dictionary deviceInfo() const;

  void setDidEnterBackground(bool value) { didEnterBackground_.store(value); }
  bool didEnterBackground() const { return didEnterBackground_.load(); }

 private:
  std::atomic<bool> didEnterBackground_{false};
};

}  // namespace trakelle
