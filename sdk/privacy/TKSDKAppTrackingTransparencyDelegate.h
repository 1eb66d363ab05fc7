#pragma once

#include <cstdint>

namespace trakelle {

// Told of the tracking-authorization status each time it is read (the facade stores it
// and logs a change). Called on the queue that read the status: the facade's serial queue.
class TKSDKAppTrackingTransparencyDelegate {
 public:
  virtual ~TKSDKAppTrackingTransparencyDelegate() = default;
  virtual void didUpdateTrackingAuthorizationStatusFrom(std::int64_t oldStatus, std::int64_t newStatus) = 0;
};

}  // namespace trakelle
