#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "facade/api/TKSDKComponents.h"
#include "remoteconfig/TKSDKRemoteConfigDelegate.h"

namespace trakelle {

class DispatchQueue;
class TKSDKBuffer;
class TKSDKRemoteControl;
class TKSDKRouter;

// The facade's side of the remote configuration: creates the controller once the app is
// known, queues the update as the buffer operation "Config-1", and switches the
// diagnostic features when a configuration arrives.
class TKSDKRemoteConfigGlue final : public TKSDKRemoteConfigComponent,
                                    public TKSDKRemoteConfigDelegate,
                                    public std::enable_shared_from_this<TKSDKRemoteConfigGlue> {
 public:
  static constexpr std::string_view kOperationId = "Config-1";
  // Both the developer key (2) and the app id (4) are set.
  static constexpr std::uint64_t kReadyGateway = 6;

  // What the glue reads from the facade, each read when needed.
  struct Host {
    std::shared_ptr<DispatchQueue> serialQueue;
    std::function<std::shared_ptr<TKSDKBuffer>()> networkBuffer;
    std::function<bool()> isOnSerialQueue;
    std::function<std::uint64_t()> APIGateway;
    std::function<std::string()> devKey;
    std::function<std::string()> appleAppID;
    std::function<std::shared_ptr<const TKSDKRouter>()> route;
    std::function<std::int64_t()> launchCount;
    std::function<void(bool)> setRemoteDebuggerEnabled;
  };

  explicit TKSDKRemoteConfigGlue(Host host);

  // Serial queue only.
  void willUpdateConfig() override;
  std::optional<Value> lastUpdateMetadata() override;
  void resetLastUpdateMetadata() override;
  bool remoteDebugShouldReportFor(std::int64_t launchCount) override;
  // Any thread.
  std::optional<HeldConfig> heldConfig() override;

  // Created on first use.
  std::shared_ptr<TKSDKRemoteControl> remoteConfig();
  void deallocRemoteControl();

  void didUpdateRemoteControlWithConfiguration(const std::shared_ptr<TKSDKRCConfiguration>& configuration,
                                               std::int64_t source) override;

 private:
  std::shared_ptr<TKSDKRemoteControl> existingRemoteConfig() const;

  Host host_;
  mutable std::mutex mutex_;
  std::shared_ptr<TKSDKRemoteControl> remoteControl_;
};

}  // namespace trakelle
