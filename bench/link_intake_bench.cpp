// What a link that opens the app costs the app's thread: handleOpenURL takes the link,
// removes a social-login token, parses it and queues its resolution, all before it returns.
// The resolution itself runs later on the client's queue and is not counted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "facade/TKSDKFacadeAccess.h"
#include "attribution/TKSDKLinkUtils.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/app/Application.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/net/URL.h"
#include "platform/storage/Container.h"
#include "trakelle/TrakelleLib.h"

namespace trakelle {
namespace {

constexpr int kLinks = 5'000;

// A container of the benchmark's own under $TMPDIR; no transport is needed, as a
// custom-scheme link resolves without the network.
struct BenchEnvironment {
  BenchEnvironment() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/trakelle-bench-XXXXXX";
    root = ::mkdtemp(pattern.data()) ? pattern : std::string();
    Platform::setContainer(std::make_shared<Container>(ContainerRoots{
        FileSystem::join(root, "app"), FileSystem::join(root, "device"), FileSystem::join(root, "groups")}));
    std::thread([] { Application::run(); }).detach();
  }
  ~BenchEnvironment() { FileSystem::removeTree(root); }
  std::string root;
};

BenchEnvironment& environment() {
  static BenchEnvironment env;
  return env;
}

// 300 characters, a query of several items, each link different so no parse is reused.
std::vector<std::string> links() {
  std::vector<std::string> out;
  for (int i = 0; i < kLinks; ++i) {
    std::string link =
        "mygame://open/level/42?deep_link_value=summer_offer&campaign=spring_sale_2026&media_source="
        "newsletter&tk_sub1=gift&tk_sub2=" +
        std::to_string(i) + "&tk_sub3=banner%20top&utm_content=";
    link.append(300 - link.size() - 4, 'x');
    link += "&n=1";
    out.push_back(std::move(link));
  }
  return out;
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

void BM_HandleOpenURLCallerCost(benchmark::State& state) {
  environment();
  auto lib = TrakelleLib::shared();
  const auto texts = links();
  std::vector<double> samples;
  samples.reserve(texts.size());
  for (auto _ : state) {
    samples.clear();
    for (const auto& text : texts) {
      const auto begin = std::chrono::steady_clock::now();
      lib->handleOpenURL(text, std::string("com.example.mail"));
      const auto end = std::chrono::steady_clock::now();
      samples.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
  }
  state.counters["median_us"] = percentile(samples, 0.5);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.counters["link_chars"] = static_cast<double>(texts.front().size());
  TKSDKFacadeAccess::state(*lib)->serial->sync([] {});
  TrakelleLib::resetSDK();
}
BENCHMARK(BM_HandleOpenURLCallerCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// The text work alone: token removal and parsing of a social-login link of the same size.
void BM_ScrubAndParse(benchmark::State& state) {
  std::string link = "fb1234567890://authorize/?state=abc&access_token=EAAGm0PX4ZCpsBA&expires_in=5183999&data=";
  link.append(300 - link.size(), 'y');
  int i = 0;
  for (auto _ : state) {
    auto text = TKSDKLinkUtils::removeFacebookAccessToken(link + std::to_string(i++));
    benchmark::DoNotOptimize(URL::parse(text));
  }
}
BENCHMARK(BM_ScrubAndParse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace trakelle
