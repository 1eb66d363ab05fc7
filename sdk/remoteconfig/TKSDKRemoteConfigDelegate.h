#pragma once

#include <cstdint>
#include <memory>

namespace trakelle {

class TKSDKRCConfiguration;

// Told whenever a configuration becomes the current one.
class TKSDKRemoteConfigDelegate {
 public:
  enum Source : std::int64_t { Server = 0, Cache = 1 };

  virtual ~TKSDKRemoteConfigDelegate() = default;
  virtual void didUpdateRemoteControlWithConfiguration(const std::shared_ptr<TKSDKRCConfiguration>& configuration,
                                                       std::int64_t source) = 0;
};

}  // namespace trakelle
