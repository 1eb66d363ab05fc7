#include "common/TKSDKEventOptions.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKRequestPipeline.h"
#include "platform/dispatch/DispatchQueue.h"
#include "revenue/TKSDKAdRevenueSink.h"
#include "trakelle/TrakelleLib.h"

namespace trakelle {

namespace {

// The shared facade, made on first use as the app's own calls would make it.
class FacadeSink final : public TKSDKAdRevenueSink {
 public:
  bool answersAdRevenue() override { return true; }
  void sendAdRevenueWithParameters(const Value& event) override {
    send("adrevenue_event", event, TKSDKEventOptionInAppEvent | TKSDKEventOptionAdRevenue);
  }
  void sendAdImpressionWithParameters(const Value& event) override {
    send("adimpression_event", event, TKSDKEventOptionInAppEvent | TKSDKEventOptionAdImpression);
  }
  void logEvent(const std::string& name, const Value& values) override {
    TrakelleLib::shared()->logEvent(name, values);
  }

 private:
  static void send(std::string name, const Value& event, TKSDKEventOptions options) {
    const auto lib = TrakelleLib::shared();
    const auto pipeline = TKSDKFacadeAccess::pipeline(*lib);
    // Recorded before the host's call returns, as an event is: a death before the request
    // is cached leaves it to the next start.
    const std::uint64_t journalHandle = pipeline ? pipeline->recordCall(name, event, options) : 0;
    TKSDKFacadeAccess::state(*lib)->serial->async([weakPipeline = std::weak_ptr<TKSDKRequestPipeline>(pipeline),
                                                   name = std::move(name), event, options, journalHandle] {
      if (auto pipeline = weakPipeline.lock()) pipeline->sendRecorded(name, event, options, journalHandle);
    });
  }
};

}  // namespace

std::shared_ptr<TKSDKAdRevenueSink> TKSDKAdRevenueSink::makeFacadeSink() { return std::make_shared<FacadeSink>(); }

}  // namespace trakelle
