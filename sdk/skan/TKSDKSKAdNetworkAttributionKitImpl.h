#pragma once

#include <memory>
#include <optional>
#include <string>

#include "skan/TKSDKSKAdNetworkBaseImpl.h"
#include "skan/TKSDKSKAdNetworkDelegate.h"

namespace trakelle {

// Systems from 17.4 on: the platform evaluates SKAdNetwork and AdAttributionKit together,
// so every value the engine decides goes to both in the same step, with one answer to the
// engine and one report per step saying which frameworks took the value. From 18.0 on, a
// live re-engagement tag sends the framework the tagged update instead, so the values of
// that re-engagement's window land on its own postback.
class TKSDKSKAdNetworkAttributionKitImpl : public TKSDKSKAdNetworkBaseImpl {
 public:
  static constexpr std::string_view kSKAdNetworkName = "SKAdNetwork";
  static constexpr std::string_view kAttributionKitName = "AdAttributionKit";

  TKSDKSKAdNetworkAttributionKitImpl(std::weak_ptr<TKSDKStorageProtocol> storage,
                                     std::shared_ptr<DispatchQueue> queue,
                                     std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate);

  std::int64_t registerSKAdWithConversionValue(std::int64_t value) override;
  std::int64_t updateConversionValueWith(std::int64_t value, double requestTimestamp) override;
  std::int64_t updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message,
                                                       double requestTimestamp,
                                                       const std::string& requestUUID) override;

 private:
  struct Step;

  std::int64_t updateBoth(std::int64_t fine, const std::optional<std::string>& coarse, bool lockWindow,
                          std::int64_t postbackSequenceIndex, double nextWindowTime, double requestTimestamp,
                          const std::string& requestUUID);
  static void finish(const Step& step);

  const std::weak_ptr<TKSDKSKAdNetworkDelegate> _delegate;
};

}  // namespace trakelle
