/*
 * Declares an adapter that adds no state of its own: it inherits the base constructor, which takes
 * a store and a queue but no delegate, so callers have the returned integer to go by.
 */
#pragma once

#include "skan/TKSDKSKAdNetworkBaseImpl.h"

namespace trakelle {

// Systems before 15.4: plain conversion values, no completion, so nothing to report.
class TKSDKSKAdNetworkOldImpl : public TKSDKSKAdNetworkBaseImpl {
 public:
  using TKSDKSKAdNetworkBaseImpl::TKSDKSKAdNetworkBaseImpl;

  std::int64_t registerSKAdWithConversionValue(std::int64_t value) override;
  std::int64_t updateConversionValueWith(std::int64_t value, double requestTimestamp) override;
  std::int64_t updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message,
                                                        double requestTimestamp,
                                                        const std::string& requestUUID) override;
};

}  // namespace trakelle
