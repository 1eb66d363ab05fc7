#pragma once

#include <memory>
#include <optional>
#include <string>

#include "skan/TKSDKReengagement.h"
#include "skan/TKSDKSKAdNetworkBaseImpl.h"
#include "skan/TKSDKSKAdNetworkDelegate.h"

namespace trakelle {

// Systems from 17.4 on: the platform evaluates SKAdNetwork and AdAttributionKit together,
// so every value the engine decides goes to both in the same step, with one answer to the
// engine and one report per step saying which frameworks took the value.
//
// From 18.4 on, a re-engagement opening starts a window of its own. While it is open, each
// value also goes to AdAttributionKit's tagged update, which reaches only that
// re-engagement's conversion; the install's conversion keeps its own window, so while that
// is open SKAdNetwork and the plain update still get every value, and once it has ended only
// the tagged update does.
class TKSDKSKAdNetworkAttributionKitImpl : public TKSDKSKAdNetworkBaseImpl {
 public:
  static constexpr std::string_view kSKAdNetworkName = "SKAdNetwork";
  static constexpr std::string_view kAttributionKitName = "AdAttributionKit";
  // Seconds the step waits on the work queue's clock for the frameworks' answers before it
  // reports what arrived: a framework that never answers must not hold back the report.
  static constexpr double kAnswerTimeout = 30;

  TKSDKSKAdNetworkAttributionKitImpl(std::weak_ptr<TKSDKStorageProtocol> storage, std::shared_ptr<DispatchQueue> queue,
                                     std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate);

  std::int64_t registerSKAdWithConversionValue(std::int64_t value) override;
  std::int64_t updateConversionValueWith(std::int64_t value, double requestTimestamp) override;
  std::int64_t updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message,
                                                        double requestTimestamp,
                                                        const std::string& requestUUID) override;
  bool hasOpenReengagementWindow() override;
  void setInstallWindowOpen(bool open) override { installWindowOpen_ = open; }

 private:
  struct Step;

  std::optional<std::string> openReengagementTag();
  std::int64_t updateBoth(std::int64_t fine, const std::optional<std::string>& coarse, bool lockWindow,
                          std::int64_t postbackSequenceIndex, double nextWindowTime, double requestTimestamp,
                          const std::string& requestUUID, bool installWindowOpen);
  static void finish(Step& step);

  const std::weak_ptr<TKSDKSKAdNetworkDelegate> _delegate;
  const TKSDKReengagementSettings settings_;
  bool installWindowOpen_ = true;
};

}  // namespace trakelle
