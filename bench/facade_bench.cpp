// What the facade costs the app: the caller's side of logEvent (it only posts), the first
// shared() of a launch over a container that earlier runs have filled, and the client's
// memory over 10,000 events sent to the sandbox service.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKRequestPipeline.h"
#include "platform/app/Application.h"
#include "platform/time/Clock.h"
#include "platform/storage/Container.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/time/ManualClock.h"
#include "platform/base/Platform.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "BenchSupport.h"
#include "trakelle/TrakelleLib.h"

namespace trakelle {
namespace {

using namespace bench;  // NOLINT: the helpers every sending benchmark shares

// A container of the benchmark's own in the scratch root, and a transport that reaches only
// the sandbox process on loopback.
struct BenchEnvironment : SandboxedRoot {
  BenchEnvironment() : SandboxedRoot("bench_facade", kAppId, kDevKey) {
    Platform::setContainer(std::make_shared<Container>(ContainerRoots{
        FileSystem::join(root, "app"), FileSystem::join(root, "device"), FileSystem::join(root, "groups")}));
  }
  static constexpr const char* kAppId = "123456789";
  static constexpr const char* kDevKey = "benchDevKey-0123456789";
};

BenchEnvironment& environment() {
  static BenchEnvironment env;
  return env;
}

// Caller-thread cost of logEvent over 10,000 calls; the facade has no developer key, so the
// queued events are refused on the serial queue without any network work.
void BM_LogEventCallerCost(benchmark::State& state) {
  environment();
  auto lib = TrakelleLib::shared();
  const std::optional<Value> values = Value(Value::Dictionary{{"level", 3}, {"score", 1200}});
  std::vector<double> samples;
  samples.reserve(10'000);
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < 10'000; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      lib->logEvent("level_done", values);
      const auto end = std::chrono::steady_clock::now();
      samples.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
  }
  state.counters["median_us"] = percentile(samples, 0.5);
  state.counters["p99_us"] = percentile(samples, 0.99);
  drain(lib);
  TrakelleLib::resetSDK();
}
BENCHMARK(BM_LogEventCallerCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first shared() of a launch: construction, Info.plist, stores and the warm-up block,
// over a container an earlier launch has filled.
void BM_FirstSharedWarmContainer(benchmark::State& state) {
  environment();
  {
    auto warm = TrakelleLib::shared();
    warm->getTrakelleUID();
    drain(warm);
  }
  TrakelleLib::resetSDK();
  for (auto _ : state) {
    auto lib = TrakelleLib::shared();
    benchmark::DoNotOptimize(lib.get());
    state.PauseTiming();
    drain(lib);
    lib.reset();
    TrakelleLib::resetSDK();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSharedWarmContainer)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// 10,000 events through the whole pipeline to the sandbox process, 20 at a time (the buffer
// keeps 40 waiting requests; more at once would evict), each batch answered before the next
// is logged. Peak resident memory is measured against the idle facade: built, configured,
// its first launch answered.
void BM_TenThousandEventsToTheSandbox(benchmark::State& state) {
  environment();
  // The 0.4 s wait of every event is on the clock: a manual one lets the batches go at once.
  auto clock = std::make_shared<ManualClock>();
  const auto previousClock = Platform::clock();
  Platform::setClock(clock);
  auto lib = TrakelleLib::shared();
  lib->setTrakelleDevKey(BenchEnvironment::kDevKey);
  lib->setAppleAppID(BenchEnvironment::kAppId);
  Completions launch;
  lib->startWithCompletionHandler(launch.completion());
  if (!launch.allAnswered(1, std::chrono::seconds(30))) {
    state.SkipWithError("the first launch was not answered");
    return;
  }
  drain(lib);
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
  const auto idle = statusKilobytes("VmRSS:");
  constexpr int kEvents = 10'000;
  constexpr int kBatch = 20;
  Completions answers;
  for (auto _ : state) {
    for (int sent = 0; sent < kEvents; sent += kBatch) {
      for (int i = 0; i < kBatch; ++i) {
        lib->logEventWithEventName("level_done", Value(Value::Dictionary{{"level", sent + i}, {"score", 1200}}),
                                   answers.completion());
      }
      clock->advance(TKSDKRequestPipeline::kEventDelaySeconds);
      if (!answers.allAnswered(static_cast<std::size_t>(sent) + kBatch, std::chrono::seconds(30))) {
        state.SkipWithError("an event was not answered");
        return;
      }
    }
  }
  drain(lib);
  state.counters["rss_idle_kB"] = static_cast<double>(idle);
  state.counters["peak_growth_kB"] = static_cast<double>(statusKilobytes("VmHWM:") - idle);
  state.counters["end_growth_kB"] = static_cast<double>(statusKilobytes("VmRSS:") - idle);
  state.counters["events_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsRate);
  TrakelleLib::resetSDK();
  Platform::setClock(previousClock);
}
BENCHMARK(BM_TenThousandEventsToTheSandbox)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace trakelle
