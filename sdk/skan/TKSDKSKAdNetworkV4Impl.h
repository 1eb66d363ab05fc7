/*
 * Takes a conversion value from registration, a plain update or a service message to the platform
 * by one private method, and passes the outcome to a delegate later on the queue.
 */
#pragma once

#include <memory>

#include "skan/TKSDKSKAdNetworkBaseImpl.h"
#include "skan/TKSDKSKAdNetworkDelegate.h"

namespace trakelle {

// Systems from 16.1.1 on (SKAdNetwork 4): fine value, coarse value and lock window, and a
// monitoring report for every call.
class TKSDKSKAdNetworkV4Impl : public TKSDKSKAdNetworkBaseImpl {
 public:
  TKSDKSKAdNetworkV4Impl(std::weak_ptr<TKSDKStorageProtocol> storage, std::shared_ptr<DispatchQueue> queue,
                         std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate);

  std::int64_t registerSKAdWithConversionValue(std::int64_t value) override;
  std::int64_t updateConversionValueWith(std::int64_t value, double requestTimestamp) override;
  std::int64_t updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message,
                                                        double requestTimestamp,
                                                        const std::string& requestUUID) override;

 private:
  // Returns the fine value once the platform has been called, or a TKSDKSKAdNetworkResult code
  // when the system or the selector rules the call out. An absent coarse value counts as "low".
  std::int64_t updatePostbackConversionValueWith(std::int64_t fine, const std::optional<std::string>& coarse,
                                                 bool lockWindow, std::int64_t postbackSequenceIndex,
                                                 double nextWindowTime, double requestTimestamp,
                                                 const std::string& requestUUID);

  // Held weakly: once the owner is gone, its notifications are skipped.
  const std::weak_ptr<TKSDKSKAdNetworkDelegate> _delegate;
};

}  // namespace trakelle
