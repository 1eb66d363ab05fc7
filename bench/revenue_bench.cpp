// What the ad-revenue module adds to an ad network's callback, and what reading a store
// receipt costs.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "revenue/TKSDKAdRevenueSink.h"
#include "revenue/TKSDKStoreReceipt.h"
#include "trakelle/TKADRDelegate.h"
#include "trakelle/TKADRWrapper.h"
#include "trakelle/TrakelleAdRevenue.h"

namespace trakelle {
namespace {

// Host conforms to this protocol and Interceptor names it as the one it intercepts, so the two
// must keep sharing one value.
constexpr const char* kProtocol = "BenchAdsDelegate";

// Plays the app's own delegate at the end of the chain. It answers a single selector and does
// almost nothing with it, so the measured time belongs to the wrapper and the interceptor.
class Host final : public TKADRCallbackReceiver {
 public:
  bool conformsToProtocol(std::string_view protocol) const override { return protocol == kProtocol; }
  bool respondsToSelector(std::string_view selector) const override { return selector == "adDidClick:"; }
  std::optional<Value> performSelector(std::string_view, const TKADRArguments& arguments) override {
    benchmark::DoNotOptimize(arguments.data());
    return std::nullopt;
  }
};

class Interceptor final : public TKADRDelegate {
 public:
  std::string interceptedProtocol() const override { return kProtocol; }
  std::string adNetworkEventType() const override { return "banner"; }
  bool respondsToSelector(std::string_view selector) const override { return selector == "adDidClick:"; }
  std::optional<Value> performSelector(std::string_view, const TKADRArguments& arguments) override {
    // at(0) needs at least one argument. The benchmark passes "level-end", so the event built here
    // is "DidClick" with {"placement": "level-end"}.
    logEventWithName("DidClick", Value(Value::Dictionary{{"placement", arguments.at(0)}}), std::nullopt);
    return std::nullopt;
  }
};

class Wrapper final : public TKADRWrapper {
 public:
  // The spelling has to match the base class's method, or the override will not compile.
  std::string AdReveueWrapperType() const override { return "benchads"; }
};

// Takes whatever the module sends and discards it, so no delivery cost enters the timings.
// DoNotOptimize keeps the compiler from dropping the work that built the values.
class NullSink final : public TKSDKAdRevenueSink {
 public:
  bool answersAdRevenue() override { return true; }
  void sendAdRevenueWithParameters(const Value& event) override { benchmark::DoNotOptimize(&event); }
  void sendAdImpressionWithParameters(const Value& event) override { benchmark::DoNotOptimize(&event); }
  void logEvent(const std::string&, const Value& values) override { benchmark::DoNotOptimize(&values); }
};

// A click through the wrapper: one interceptor builds an event (dropped: impressions only),
// then the host gets the callback.
void BM_InterceptedCallback(benchmark::State& state) {
  TrakelleAdRevenue::start();
  TKSDKAdRevenueSink::setCurrent(std::make_shared<NullSink>());
  auto host = std::make_shared<Host>();
  auto wrapper = std::make_shared<Wrapper>();
  auto interceptor = std::make_shared<Interceptor>();
  // The interceptor, the host and the wrapper are linked before setup() is called, and the loop
  // then drives only the wrapper.
  interceptor->setWrapper(wrapper);
  wrapper->setOwner(host);
  wrapper->setUnderlyingDelegates({interceptor});
  wrapper->setup();
  const TKADRArguments arguments{Value("level-end")};
  for (auto _ : state) benchmark::DoNotOptimize(wrapper->performSelector("adDidClick:", arguments));
  // The sink is process-wide, so it is removed here to keep it from leaking into the next
  // benchmark, which installs its own.
  TKSDKAdRevenueSink::setCurrent(nullptr);
}
BENCHMARK(BM_InterceptedCallback);

void BM_GenericAdRevenue(benchmark::State& state) {
  TrakelleAdRevenue::start();
  TKSDKAdRevenueSink::setCurrent(std::make_shared<NullSink>());
  const auto module = TrakelleAdRevenue::shared();
  // Built once outside the loop, so the timing covers what the module does with the extra values
  // and not their construction.
  const Value extra(Value::Dictionary{{"country", "DE"}, {"ad_type", "banner"}, {"level", 3}});
  for (auto _ : state) module->logAdRevenueWithMonetizationNetwork("benchnet", 3, 0.0125, "EUR", extra);
  TKSDKAdRevenueSink::setCurrent(nullptr);
}
BENCHMARK(BM_GenericAdRevenue);

void BM_ReceiptBase64(benchmark::State& state) {
  const std::string receipt(static_cast<std::size_t>(state.range(0)), '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(TKSDKStoreReceipt::base64EncodedString(receipt));
  // Counts input bytes, not the longer Base64 output: 100 iterations at 8192 bytes count as
  // 819,200. The library turns this into a throughput that can be compared across the two sizes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The sizes are 8 KiB and 4 MiB, so a cost that grows faster than the input shows up as lower
// throughput at the larger one.
BENCHMARK(BM_ReceiptBase64)->Arg(8 << 10)->Arg(4 << 20);

}  // namespace
}  // namespace trakelle
