#pragma once

#include <memory>

#include "skan/TKSDKSKAdNetworkBaseImpl.h"
#include "skan/TKSDKSKAdNetworkDelegate.h"

namespace trakelle {

// Systems from 15.4 up to 16.1.1: postback values with a completion that may carry an
// error. Coarse values and lock windows do not exist here, so only fine values pass.
class TKSDKSKAdNetworkV3Impl : public TKSDKSKAdNetworkBaseImpl {
 public:
  TKSDKSKAdNetworkV3Impl(std::weak_ptr<TKSDKStorageProtocol> storage, std::shared_ptr<DispatchQueue> queue,
                         std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate);

  std::int64_t registerSKAdWithConversionValue(std::int64_t value) override;
  std::int64_t updateConversionValueWith(std::int64_t value, double requestTimestamp) override;
  std::int64_t updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message,
                                                        double requestTimestamp,
                                                        const std::string& requestUUID) override;

 private:
  const std::weak_ptr<TKSDKSKAdNetworkDelegate> _delegate;
};

}  // namespace trakelle
