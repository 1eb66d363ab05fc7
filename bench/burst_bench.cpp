// What a burst costs: a game logs 10,000 events at once ("level_done" with three string
// values) and the client works them off against the sandbox service, run as a process of
// its own. Each benchmark is best run in a process of its own (--benchmark_filter), since
// the peak resident memory of a process only grows.
//
// Figures, as counters: the caller's cost of each logEvent (p50, p99); the process CPU time
// from the first call to the last completion, per event; the peak resident memory over the
// idle facade; with every request delivered (unbounded buffer), how many per second reached
// the service; and the start-up of a fresh install. The burst also counts, per logged
// event, the heap allocations of the whole process (malloc, calloc and realloc, which
// operator new goes through; not counted in a sanitizer build, whose allocator must stay
// its own) and the context switches of all its threads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/data/Value.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/storage/Container.h"
#include "request/TKSDKError.h"
#include "trakelle/TrakelleLib.h"
#include "transport/TKSDKBuffer.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TRAKELLE_BENCH_COUNTS_ALLOCATIONS 1
// glibc's own entry points, which the definitions below forward to: their names are glibc's,
// reserved to it, and that is the point.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* pointer, std::size_t size) noexcept;
}
// NOLINTEND(bugprone-reserved-identifier)
namespace {
std::atomic<std::uint64_t> allocationCount{0};
}
// Defined in the program, these take the place of the C library's for every shared
// library too (libcurl and OpenSSL included).
extern "C" void* malloc(std::size_t size) noexcept {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, std::size_t size) noexcept {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
#endif

namespace trakelle {
namespace {

using namespace bench;  // NOLINT: the helpers every sending benchmark shares
using Clock = std::chrono::steady_clock;

constexpr const char* kAppId = "123456789";
constexpr const char* kDevKey = "burstDevKey-0123456789";
constexpr int kEvents = 10'000;

std::uint64_t allocations() {
#ifdef TRAKELLE_BENCH_COUNTS_ALLOCATIONS
  return allocationCount.load(std::memory_order_relaxed);
#else
  return 0;
#endif
}

// The sandbox and the scratch root; each scenario gets a container of its own below it.
struct BurstEnvironment : SandboxedRoot {
  BurstEnvironment() : SandboxedRoot("bench_burst", kAppId, kDevKey) {}

  // A new, empty container and an app whose Info.plist sets the buffer's capacity
  // (nothing: the default).
  void freshApp(const std::string& name, std::optional<std::int64_t> bufferSize) {
    const std::string base = FileSystem::join(root, name);
    FileSystem::removeTree(base);
    Platform::setContainer(std::make_shared<Container>(ContainerRoots{
        FileSystem::join(base, "app"), FileSystem::join(base, "device"), FileSystem::join(base, "groups")}));
    Value::Dictionary info{{"CFBundleIdentifier", "com.example.burst"},
                           {"CFBundleShortVersionString", "1.0.0"},
                           {"CFBundleVersion", "100"}};
    if (bufferSize) info["TrakelleBufferSize"] = *bufferSize;
    Platform::setMainBundle(Bundle::withInfoDictionary(FileSystem::join(base, "Burst.app"), std::move(info)));
  }
};

BurstEnvironment& environment() {
  static BurstEnvironment env;
  return env;
}

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Voluntary and involuntary, summed over the process's threads.
double contextSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// A configured facade whose first launch the service has answered.
std::shared_ptr<TrakelleLib> startedFacade(benchmark::State& state) {
  auto lib = TrakelleLib::shared();
  lib->setTrakelleDevKey(kDevKey);
  lib->setAppleAppID(kAppId);
  Completions launch;
  lib->startWithCompletionHandler(launch.completion());
  if (!launch.waitFor(1, std::chrono::seconds(30)) || launch.answered() != 1) {
    state.SkipWithError("the first launch was not answered");
    return nullptr;
  }
  drain(lib);
  return lib;
}

// 10,000 events at once, on the real clock, and everything they cause until the last
// completion. With the default buffer (40) most are dropped unsent, as the buffer's
// eviction rule says; with an unbounded one every event is delivered, one at a time.
//
// With `closedPort` the service goes away once the first launch is answered: every request
// the buffer tries fails at once and waits for the next addition, so all but the 40 left
// waiting are dropped.
//
// `events` names as many distinct events (the level changes with every call).
void runBurst(benchmark::State& state, const std::string& name, std::optional<std::int64_t> bufferSize,
              bool closedPort = false, int eventCount = kEvents) {
  auto& env = environment();
  env.freshApp(name, bufferSize);
  auto lib = startedFacade(state);
  if (!lib) return;
  if (closedPort) env.sandbox.reset();
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
  const auto idle = statusKilobytes("VmRSS:");
  const double cpuBefore = processCpuSeconds();
  const double switchesBefore = contextSwitches();
  const std::uint64_t allocationsBefore = allocations();
  const auto wallBefore = Clock::now();

  Completions events;
  std::vector<double> callerMicros;
  callerMicros.reserve(static_cast<std::size_t>(eventCount));
  for (auto _ : state) {
    for (int i = 0; i < eventCount; ++i) {
      Value values(Value::Dictionary{{"level", std::to_string(i)}, {"mode", "hard"}, {"result", "win"}});
      auto completion = events.completion();
      const auto begin = Clock::now();
      lib->logEventWithEventName("level_done", std::move(values), std::move(completion));
      callerMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    state.counters["after_logging_kB"] = static_cast<double>(statusKilobytes("VmRSS:") - idle);
    // Closed port: the buffer keeps its 40, dropping the rest. (Its first is tried and
    // fails, unless a service request the port closed on is still waiting to be tried again.)
    const auto logged = static_cast<std::size_t>(eventCount);
    const std::size_t expected = closedPort ? logged - TKSDKBuffer::kDefaultSize : logged;
    if (!events.waitFor(expected, std::chrono::seconds(300))) {
      state.SkipWithError("not every event was completed within 300 s");
      return;
    }
  }
  drain(lib);
  const double cpu = processCpuSeconds() - cpuBefore;
  const double switches = contextSwitches() - switchesBefore;
  const auto allocated = static_cast<double>(allocations() - allocationsBefore);
  state.counters["caller_p50_us"] = percentile(callerMicros, 0.5);
  state.counters["caller_p99_us"] = percentile(callerMicros, 0.99);
  state.counters["cpu_per_event_us"] = cpu / eventCount * 1e6;
#ifdef TRAKELLE_BENCH_COUNTS_ALLOCATIONS
  state.counters["allocs_per_event"] = allocated / eventCount;
#else
  static_cast<void>(allocated);
#endif
  state.counters["ctx_switches_per_event"] = switches / eventCount;
  state.counters["cpu_s"] = cpu;
  state.counters["wall_s"] = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  state.counters["peak_growth_kB"] = static_cast<double>(statusKilobytes("VmHWM:") - idle);
  state.counters["end_growth_kB"] = static_cast<double>(statusKilobytes("VmRSS:") - idle);
  state.counters["threads"] = static_cast<double>(statusKilobytes("Threads:"));
  state.counters["answered"] = static_cast<double>(events.answered());
  state.counters["dropped"] = static_cast<double>(events.failed());
  if (events.answered() > 1) {
    state.counters["delivered_per_s"] = static_cast<double>(events.answered() - 1) / events.answerSpan();
  }
  lib.reset();
  TrakelleLib::resetSDK();
}

void BM_BurstDefaultBuffer(benchmark::State& state) { runBurst(state, "default", std::nullopt); }
BENCHMARK(BM_BurstDefaultBuffer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BurstUnboundedBuffer(benchmark::State& state) { runBurst(state, "unbounded", 0); }
BENCHMARK(BM_BurstUnboundedBuffer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Stops the sandbox of its process: run it alone.
void BM_BurstClosedPort(benchmark::State& state) { runBurst(state, "closed", std::nullopt, true); }
BENCHMARK(BM_BurstClosedPort)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Ten times the burst, every name distinct: what it costs above the 10,000 one is what the
// client keeps per distinct event (the throttle's table among it). Run it alone.
void BM_BurstDistinct100k(benchmark::State& state) { runBurst(state, "distinct", std::nullopt, false, 100'000); }
BENCHMARK(BM_BurstDistinct100k)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One million events through the whole pipeline, in bursts of 1,000 each worked off
// before the next (with the default buffer most are dropped, the rest delivered), resident
// memory read every 10,000: it must stay flat once warm. Minutes long, so only with
// TRAKELLE_BENCH_LONG set; each reading goes to stderr as "events,rss_kB".
void BM_MillionEvents(benchmark::State& state) {
  auto& env = environment();
  env.freshApp("million", std::nullopt);
  auto lib = startedFacade(state);
  if (!lib) return;
  // TRAKELLE_BENCH_LONG_EVENTS sets a shorter run, for profilers.
  const char* total = std::getenv("TRAKELLE_BENCH_LONG_EVENTS");
  const int kTotal = total ? std::max(10'000, std::atoi(total)) : 1'000'000;
  constexpr int kBurst = 1'000;
  constexpr int kSampleEvery = 10'000;
  Completions events;
  std::int64_t atHundredThousand = 0;
  std::int64_t highestAfter = 0;
  for (auto _ : state) {
    for (int logged = 0; logged < kTotal;) {
      for (int i = 0; i < kBurst; ++i, ++logged) {
        lib->logEventWithEventName(
            "level_done",
            Value(Value::Dictionary{{"level", std::to_string(logged)}, {"mode", "hard"}, {"result", "win"}}),
            events.completion());
      }
      if (!events.waitFor(static_cast<std::size_t>(logged), std::chrono::seconds(120))) {
        state.SkipWithError("a burst was not completed within 120 s");
        return;
      }
      if (logged % kSampleEvery == 0) {
        const auto rss = statusKilobytes("VmRSS:");
        std::fprintf(stderr, "%d,%lld\n", logged, static_cast<long long>(rss));
        if (logged == 100'000) atHundredThousand = rss;
        if (logged > 100'000) highestAfter = std::max(highestAfter, rss);
      }
    }
  }
  drain(lib);
  state.counters["rss_100k_kB"] = static_cast<double>(atHundredThousand);
  state.counters["rss_1M_kB"] = static_cast<double>(statusKilobytes("VmRSS:"));
  state.counters["highest_after_100k_kB"] = static_cast<double>(highestAfter);
  state.counters["growth_100k_to_1M_kB"] = static_cast<double>(highestAfter - atHundredThousand);
  state.counters["answered"] = static_cast<double>(events.answered());
  state.counters["dropped"] = static_cast<double>(events.failed());
  lib.reset();
  TrakelleLib::resetSDK();
}
const bool kLongRunRegistered = [] {
  if (std::getenv("TRAKELLE_BENCH_LONG") == nullptr) return false;
  benchmark::RegisterBenchmark("BM_MillionEvents", BM_MillionEvents)
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  return true;
}();

// Times `shared()` until the facade is ready (its warm-up on the serial queue done), each
// start after `prepare` (untimed) and with the facade dropped after it.
template <class Prepare>
void timeStarts(benchmark::State& state, Prepare prepare) {
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    const auto begin = Clock::now();
    auto lib = TrakelleLib::shared();
    drain(lib);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    state.PauseTiming();
    lib.reset();
    TrakelleLib::resetSDK();
    state.ResumeTiming();
  }
  state.counters["median_us"] = percentile(micros, 0.5);
  // The first start of the process also pays for what every later one finds done.
  state.counters["first_us"] = micros.empty() ? 0 : micros.front();
}

// A fresh install: an empty container each time.
void BM_StartFreshInstall(benchmark::State& state) {
  timeStarts(state, [] { environment().freshApp("fresh", std::nullopt); });
}
BENCHMARK(BM_StartFreshInstall)->Iterations(50)->Unit(benchmark::kMicrosecond);
// The first start of a process, alone: run it in a process of its own.
BENCHMARK(BM_StartFreshInstall)
    ->Name("BM_StartFreshInstallFirstInProcess")
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

// The same over the container an earlier start filled.
void BM_StartWarmContainer(benchmark::State& state) {
  environment().freshApp("warm", std::nullopt);
  {
    auto lib = TrakelleLib::shared();
    lib->getTrakelleUID();
    drain(lib);
  }
  TrakelleLib::resetSDK();
  timeStarts(state, [] {});
}
BENCHMARK(BM_StartWarmContainer)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace trakelle
