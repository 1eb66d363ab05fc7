/*
 * Plays an ad by calling its delegate for an impression and then a click, and supplies the wrapper
 * and interceptor that turn those calls into ad events. Both callbacks run synchronously on the
 * thread that calls showAd. The module has to be registered before the game asks for the wrapper,
 * because the registered factory is what pairs a wrapper with its interceptor.
 */
#include "DemoAdNetwork.h"

#include <trakelle/TKADRDelegate.h>
#include <trakelle/TKADRWrapper.h>

#include <trakelle/Value.h>
#include <trakelle/TKSDKError.h>

namespace trakelle::demo {

namespace {

class DemoAdsWrapper final : public TKADRWrapper {
 public:
  std::string AdReveueWrapperType() const override { return "demoads"; }
};

// Turns the network's callbacks into ad events; what the app's delegate gets is left as it
// was.
class DemoAdsInterceptor final : public TKADRDelegate {
 public:
  std::string interceptedProtocol() const override { return DemoAdNetwork::kDelegateProtocol; }
  std::string adNetworkEventType() const override { return "interstitial"; }
  bool respondsToSelector(std::string_view selector) const override {
    return selector == "adDidTrackImpression:" || selector == "adDidClick:";
  }
  std::optional<Value> performSelector(std::string_view selector, const TKADRArguments& arguments) override {
    Value::Dictionary parameters;
    if (!arguments.empty()) parameters["placement"] = arguments[0];
    // A click brings only a placement, so showAd("level-end", 0.0031) logs an impression with both
    // keys and a click without revenue.
    if (arguments.size() > 1) parameters["revenue"] = arguments[1];
    logEventWithName(selector == "adDidClick:" ? "DidClick" : "DidTrackImpression", Value(std::move(parameters)),
                     std::nullopt);
    return std::nullopt;
  }
};

}  // namespace

void DemoAdNetwork::setDelegate(std::weak_ptr<TKADRCallbackReceiver> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void DemoAdNetwork::showAd(const std::string& placement, double revenue) {
  std::shared_ptr<TKADRCallbackReceiver> delegate;
  {
    // Only the promotion to a strong reference is locked. The callbacks run unlocked, so one may
    // call setDelegate without deadlocking, and the reference keeps the delegate alive through
    // both.
    std::lock_guard lock(mutex_);
    delegate = delegate_.lock();
  }
  if (!delegate) return;
  if (delegate->respondsToSelector("adDidTrackImpression:")) {
    delegate->performSelector("adDidTrackImpression:", {Value(placement), Value(revenue)});
  }
  if (delegate->respondsToSelector("adDidClick:")) delegate->performSelector("adDidClick:", {Value(placement)});
}

void registerDemoAdNetworkModule() {
  TKADRWrapper::registerWrapperClass("TKUnityAdsWrapper", [] {
    auto wrapper = std::make_shared<DemoAdsWrapper>();
    auto interceptor = std::make_shared<DemoAdsInterceptor>();
    interceptor->setWrapper(wrapper);
    wrapper->setUnderlyingDelegates({interceptor});
    return wrapper;
  });
}

}  // namespace trakelle::demo
