#pragma once

#include <cstdint>

namespace trakelle {

// Remembers the last tracking-authorization status seen (the facade's store: -255 on a
// fresh installation).
class TKSDKAppTrackingTransparencyDataSource {
 public:
  virtual ~TKSDKAppTrackingTransparencyDataSource() = default;
  virtual std::int64_t previousTrackingAuthorizationStatus() = 0;
};

}  // namespace trakelle
