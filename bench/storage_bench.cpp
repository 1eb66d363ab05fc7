// The key-value store as its callers see it: a counter read is a lookup in memory, a
// counter write changes memory and leaves the file to one deferred flush, and
// synchronize pays for a durable rewrite of the whole file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/app/Bundle.h"
#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/storage/UserDefaults.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKUserDefaultsStorage.h"

namespace {

using namespace trakelle;

// A container of its own under $TMPDIR (or /tmp), removed at exit.
class BenchContainer {
 public:
  BenchContainer() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = FileSystem::join(base != nullptr && *base == '/' ? base : "/tmp", "trakelle-bench-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    Platform::setContainer(std::make_shared<Container>(ContainerRoots{
        FileSystem::join(root_, "app"), FileSystem::join(root_, "device"), FileSystem::join(root_, "groups")}));
    Platform::setMainBundle(Bundle::withInfoDictionary(FileSystem::join(root_, "Game.app"),
                                                       {{"CFBundleIdentifier", Value("com.example.game")}}));
  }
  ~BenchContainer() {
    UserDefaults::synchronizeAll();
    FileSystem::removeTree(root_);
  }

 private:
  std::string root_;
};

TKSDKUserDefaultsStorage& storage() {
  static BenchContainer container;
  static TKSDKUserDefaultsStorage instance;
  return instance;
}

void readCounter(benchmark::State& state) {
  auto& store = storage();
  store.setInteger(12, TKSDKStorageKey::Counter);
  for (auto _ : state) benchmark::DoNotOptimize(store.launchCnt());
}

void incrementCounter(benchmark::State& state) {
  auto& store = storage();
  for (auto _ : state) benchmark::DoNotOptimize(store.incrementInAppCnt());
}

void synchronize40Keys(benchmark::State& state) {
  auto& store = storage();
  auto defaults = store.defaults();
  for (int i = 0; i < 40; ++i) defaults->setString("value number " + std::to_string(i), "Key" + std::to_string(i));
  defaults->synchronize();
  std::int64_t n = 0;
  for (auto _ : state) {
    store.setInteger(++n, TKSDKStorageKey::Counter);
    if (!defaults->synchronize()) state.SkipWithError("synchronize failed");
  }
}

}  // namespace

BENCHMARK(readCounter)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(incrementCounter)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(synchronize40Keys)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
