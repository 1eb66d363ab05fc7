// Body encryption with the derived key cached (every request after the first) and with a
// fresh derivation each time (what every request would pay without the cache).
//
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target bench_crypto
//   build-release/bench/bench_crypto --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <string>

#include <benchmark/benchmark.h>

#include "request/TrakelleAES128Crypto.h"
#include "request/TrakelleUtils.h"

namespace {

using trakelle::TrakelleAES128Crypto;

// About the size of a launch body once serialised.
const std::string& launchSizedBody() {
  static const std::string body = [] {
    std::string text = "{";
    for (int i = 0; i < 60; ++i) {
      if (i > 0) text += ',';
      text += "\"key_" + std::to_string(i) + "\":\"value-" + std::string(30, static_cast<char>('a' + i % 26)) + "\"";
    }
    return text + "}";
  }();
  return body;
}

void BM_EncryptCachedKey(benchmark::State& state) {
  const std::string& body = launchSizedBody();
  TrakelleAES128Crypto::clearKeyCache();
  benchmark::DoNotOptimize(TrakelleAES128Crypto::encrypt(body, "bench-dev-key"));
  for (auto _ : state) {
    auto payload = TrakelleAES128Crypto::encrypt(body, "bench-dev-key");
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EncryptCachedKey);

void BM_EncryptDerivingKey(benchmark::State& state) {
  const std::string& body = launchSizedBody();
  for (auto _ : state) {
    TrakelleAES128Crypto::clearKeyCache();
    auto payload = TrakelleAES128Crypto::encrypt(body, "bench-dev-key");
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EncryptDerivingKey)->Unit(benchmark::kMicrosecond);

void BM_KeyedDigest(benchmark::State& state) {
  const std::string message(120, 'm');
  for (auto _ : state) {
    benchmark::DoNotOptimize(trakelle::TrakelleUtils::hmacSHA256(message, "1700000000000-1234567890"));
  }
}
BENCHMARK(BM_KeyedDigest);

}  // namespace
