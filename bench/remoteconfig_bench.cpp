// What the remote configuration and the uploading log clients cost where they run often:
// judging a fetched document's signature, a log client formatting a line it collects, and
// caching a repeated exception (a directory scan and one file write).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "diagnostics/TKSDKCollectedLogs.h"
#include "diagnostics/TKSDKException.h"
#include "logupload/TKSDKExceptionCache.h"
#include "diagnostics/TKSDKLogMessage.h"
#include "platform/base/Platform.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Container.h"
#include "remoteconfig/TKSDKRCConfiguration.h"
#include "remoteconfig/TKSDKRCValidator.h"

namespace {

using namespace trakelle;

// One key serves two benchmarks: validateSignature signs and checks with it, and collectLine
// registers it as the log client's exceptional string.
const std::string kDevKey = "benchDevKey-0123456789";
const std::string kToken(64, 'a');

// Joins twenty features, "f0" to "f19", with a comma before each one but the first so that the
// JSON stays well formed. The text comes to 660 bytes, which is the size validateSignature puts in
// its label.
std::string document() {
  std::string features;
  for (int i = 0; i < 20; ++i) {
    features += (i ? "," : "") + std::string(R"("f)") + std::to_string(i) + R"(":[{"data":{"v1":{"x":1}}}])";
  }
  return R"({"ver":"bench-1","features":{)" + features + "}}";
}

void validateSignature(benchmark::State& state) {
  const std::string text = document();
  const TKSDKRCConfiguration configuration(text, 1, nullptr);
  // Made once before the loop from the same text, token and key that the check receives, so the
  // time to produce this header is not measured.
  const std::string header = TKSDKRCValidator::signatureWithMessage(text, kDevKey, "ios", "v1", kToken);
  for (auto _ : state) {
    std::string result;
    benchmark::DoNotOptimize(
        TKSDKRCValidator::isConfigurationValid(configuration, header, kToken, kDevKey, "", &result));
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void collectLine(benchmark::State& state) {
  TKSDKCollectedLogs logs(~std::uint64_t{0});
  logs.setExceptionalString(kDevKey);
  const TKSDKLogMessage message("[HTTP] Sending event request to https://launches.example.com/api/v6.14/iosevent", 1);
  for (auto _ : state) benchmark::DoNotOptimize(logs.format(message));
}

void cacheRepeatedException(benchmark::State& state) {
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/trakelle-bench-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  ContainerRoots roots;
  roots.app = root + "/app";
  roots.groups = root + "/groups";
  roots.device = root + "/device";
  Platform::setContainer(std::make_shared<Container>(roots));
  // Distinct records already waiting: the index keeps each caching's cost apart from them.
  for (int i = 0; i < state.range(0); ++i) {
    TKSDKExceptionCache::cacheException(TKSDKException("Bench_label", "failure " + std::to_string(i)));
  }
  // "failure 0" is already among the records stored above, whether the argument is 1 or 20, so the
  // timed calls repeat a known exception.
  for (auto _ : state) TKSDKExceptionCache::cacheException(TKSDKException("Bench_label", "failure 0"));
  // The container is detached before its directory is deleted, so later code does not go on using
  // a removed tree.
  Platform::setContainer(nullptr);
  FileSystem::removeTree(root);
}

}  // namespace

BENCHMARK(validateSignature)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(collectLine)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(cacheRepeatedException)
    ->ArgName("records")
    ->Arg(1)
    ->Arg(20)
    ->Arg(500)
    ->Iterations(200)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
