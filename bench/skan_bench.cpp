// The SKAN engine runs on every in-app event and launch, on the facade's serial queue, ahead
// of the request that carries its value.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/Platform.h"
#include "platform/device/AdAttributionKit.h"
#include "platform/device/Device.h"
#include "platform/device/SKAdNetwork.h"
#include "platform/dispatch/DispatchQueue.h"
#include "skan/TKSDKSKAdNetworkFactory.h"
#include "skan/SKAdNetworkImplementation.h"
#include "skan/TKSDKSKAdNetwork.h"
#include "skan/TKSDKSKAdNetworkS2SMessage.h"

namespace {

using namespace trakelle;

// The platform's side costs nothing here: what is measured is the engine.
class NullAdapter : public SKAdNetworkImplementation {
 public:
  std::int64_t registerSKAdWithConversionValue(std::int64_t value) override { return value; }
  std::int64_t updateConversionValueWith(std::int64_t value, double) override { return value; }
  std::int64_t updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message, double,
                                                        const std::string&) override {
    return message.conversionValue();
  }
};

std::vector<std::string> eventNames() {
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("game_event_" + std::to_string(i));
  return names;
}

std::shared_ptr<TKSDKSKAdNetwork> eventsEngine(const std::vector<std::string>& names) {
  static auto queue = DispatchQueue::serial("bench.skan");
  auto engine =
      std::make_shared<TKSDKSKAdNetwork>(queue, std::weak_ptr<TKSDKStorageProtocol>(),
                                         std::weak_ptr<TKSDKSKAdNetworkDelegate>(), std::make_shared<NullAdapter>());
  Value::Array ev(names.begin(), names.end());
  engine->didReceiveConfiguration(
      Value(Value::Dictionary{{"sk_rules", Value(Value::Dictionary{{"ev", Value(std::move(ev))}, {"ms", 1}})}}));
  return engine;
}

// Events named in the rule set, in turn (the value soon sits at its cap, as it does in a
// long session).
void BM_WillUpdateConversionValueEvents64(benchmark::State& state) {
  const auto names = eventNames();
  auto engine = eventsEngine(names);
  const std::optional<Value> values = Value(Value::Dictionary{{"level", 3}});
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->willUpdateConversionValueWithName(names[i++ & 63], values));
  }
}
BENCHMARK(BM_WillUpdateConversionValueEvents64);

// Events the rule set does not name: the lookup misses.
void BM_WillUpdateConversionValueUnknownEvent(benchmark::State& state) {
  auto engine = eventsEngine(eventNames());
  const std::string name = "not_in_the_rule_set";
  for (auto _ : state) benchmark::DoNotOptimize(engine->willUpdateConversionValueWithName(name, std::nullopt));
}
BENCHMARK(BM_WillUpdateConversionValueUnknownEvent);

// A fresh value every call: a new engine each 8 events, timed only for the events.
void BM_WillUpdateConversionValueRising(benchmark::State& state) {
  const auto names = eventNames();
  std::shared_ptr<TKSDKSKAdNetwork> engine;
  std::size_t i = 0;
  for (auto _ : state) {
    if ((i & 7) == 0) {
      state.PauseTiming();
      engine = eventsEngine(names);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(engine->willUpdateConversionValueWithName(names[i++ & 7], std::nullopt));
  }
}
BENCHMARK(BM_WillUpdateConversionValueRising);

// One hand-over to the platform as the engine makes it: SKAdNetwork alone (16.4), or both
// frameworks in one step with their completions joined on the work queue (18.2). The
// completions and what they post are drained, untimed, every 1024 calls.
void BM_AdapterHandOver(benchmark::State& state) {
  const bool both = state.range(0) == 1;
  Platform::setDevice(Device::withProfile({{"systemVersion", Value(both ? "18.2" : "16.4")}}));
  static auto queue = DispatchQueue::serial("bench.skan.adapter");
  auto adapter = TKSDKSKAdNetworkFactory::SKAdNetworkImplemetationWithStorage(
      std::weak_ptr<TKSDKStorageProtocol>(), queue, std::weak_ptr<TKSDKSKAdNetworkDelegate>());
  const auto drain = [] {
    Platform::skAdNetwork()->waitForCompletions();
    Platform::adAttributionKit()->waitForCompletions();
    queue->sync([] {});
    Platform::skAdNetwork()->clearCalls();
    Platform::adAttributionKit()->clearCalls();
  };
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapter->updateConversionValueWith(i++ & 63, 0));
    if ((i & 1023) == 0) {
      state.PauseTiming();
      drain();
      state.ResumeTiming();
    }
  }
  drain();
  Platform::setDevice(nullptr);
}
BENCHMARK(BM_AdapterHandOver)->ArgName("both")->Arg(0)->Arg(1);

}  // namespace
