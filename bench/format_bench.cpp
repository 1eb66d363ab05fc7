// printf-style formatting runs on every log line; JSON on every request body.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/data/Format.h"
#include "platform/data/Json.h"

namespace {

using trakelle::Value;

void BM_FormatLogLine(benchmark::State& state) {
  const std::string url = "https://launches.example.com/api/v6.5/iosevent.php?app_id=id123456789";
  const std::int64_t counter = 12;
  for (auto _ : state) {
    auto line =
        trakelle::formatString("[HTTP] %@ status %ld after %.3f s (attempt %d of %d)", url, counter, 0.2345, 1, 3);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLogLine);

// The same line through snprintf, for scale.
void BM_SnprintfLogLine(benchmark::State& state) {
  const std::string url = "https://launches.example.com/api/v6.5/iosevent.php?app_id=id123456789";
  // A long because %ld requires exactly that type; std::int64_t may be long long on some
  // platforms.
  const long counter = 12;
  char buffer[256];
  for (auto _ : state) {
    const int n = std::snprintf(buffer, sizeof buffer, "[HTTP] %s status %ld after %.3f s (attempt %d of %d)",
                                url.c_str(), counter, 0.2345, 1, 3);
    // n is the untruncated length, so it is a valid size only while the line fits the buffer; here
    // it is 117 characters against 256.
    std::string line(buffer, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_SnprintfLogLine);

void BM_FormatDictionary(benchmark::State& state) {
  const Value body(Value::Dictionary{{"tk_events_api", "1"},
                                     {"counter", 12},
                                     {"timestamp", 1700000000.123456},
                                     {"eventValue", Value::Dictionary{{"price", 1.99}, {"currency", "USD"}}}});
  for (auto _ : state) {
    auto line = trakelle::formatString("body: %@", body);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatDictionary);

Value requestBody() {
  Value::Dictionary body;
  for (int i = 0; i < 60; ++i)
    body.emplace("key_" + std::to_string(i), i % 3 == 0 ? Value("value text") : Value(i * 1.5));
  body.emplace("nested", Value::Dictionary{{"a", Value::Array{1, 2, 3}}, {"b", true}});
  return Value(std::move(body));
}

void BM_JsonWrite(benchmark::State& state) {
  const Value body = requestBody();
  for (auto _ : state) {
    auto text = trakelle::toJson(body);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_JsonWrite);

void BM_JsonParse(benchmark::State& state) {
  // Copied out before the temporary result dies; the input is the writer's own output, so a change
  // to toJson can shift this benchmark too.
  const std::string text = *trakelle::toJson(requestBody()).text();
  for (auto _ : state) {
    auto value = trakelle::parseJson(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse);

}  // namespace
