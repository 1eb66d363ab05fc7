// The key-value store as its callers see it: a counter read is a lookup in memory, a
// counter write changes memory and leaves the file to one deferred flush, and
// synchronize pays for a durable rewrite of the whole file. The offline cache's part of a
// request: its file written (without a sync: a batch shares one) and let go again.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/app/Bundle.h"
#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/storage/UserDefaults.h"
#include "request/TKSDKEvent.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKUserDefaultsStorage.h"
#include "transport/TKSDKEventCache.h"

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

// A body of the usual size (about 3 KB once written), cached and let go while others come,
// as a burst does: the file's storage goes to the next write.
void cacheWriteAndLetGo(benchmark::State& state) {
  storage();  // the container
  Value::Dictionary body;
  for (int i = 0; i < 60; ++i)
    body.emplace("field_" + std::to_string(i), Value(std::string(40, static_cast<char>('a' + i % 26))));
  for (auto _ : state) {
    auto event = TKSDKEvent::eventWithParameters(std::make_shared<Value::Dictionary>(body), std::string(),
                                                 std::string("6.14.3"), 0x80);
    TKSDKEventCache::cacheEventDeferred(&event);
    if (!event.filePath()) state.SkipWithError("not cached");
    TKSDKEventCache::deleteEventKeepingStorage(&event);
  }
  TKSDKEventCache::releaseKeptStorage();
}

}  // namespace

BENCHMARK(readCounter)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(incrementCounter)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(cacheWriteAndLetGo)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(synchronize40Keys)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
