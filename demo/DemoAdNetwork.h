#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <trakelle/TKADRCallbackReceiver.h>

namespace trakelle::demo {

// A stand-in ad network, as small as the game needs: it shows an ad and tells its delegate
// what happened through the callbacks of its protocol "DemoAdsDelegate":
// "adDidTrackImpression:" (placement, revenue) and "adDidClick:" (placement).
class DemoAdNetwork {
 public:
  static constexpr const char* kDelegateProtocol = "DemoAdsDelegate";

  // The network keeps its delegate only weakly, as ad networks do.
  void setDelegate(std::weak_ptr<TKADRCallbackReceiver> delegate);
  void showAd(const std::string& placement, double revenue);

 private:
  std::mutex mutex_;
  std::weak_ptr<TKADRCallbackReceiver> delegate_;
};

// The network's module for the ad-revenue module: its wrapper class, registered by class
// name, and the interceptor that reports the network's impressions and clicks.
void registerDemoAdNetworkModule();

}  // namespace trakelle::demo
