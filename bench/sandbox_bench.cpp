// What the sandbox service costs per request, apart from any client: a real in-app event
// request and a real first launch, made once by the client, are sent again and again to the
// trakelle-sandbox command (a process of its own, printing its transcript to /dev/null, as
// the burst benchmark runs it) over one kept-alive HTTPS connection, one at a time.
//
// Figures, as counters: the round trip of a bare libcurl handle (request out to answer in,
// p50 and p99), the CPU time of the sandbox process per request (every thread: TLS, checks,
// record and transcript), and that of its busiest thread, the connection's, which answers.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Sandbox.h"
#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/io/FileSystem.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/storage/Container.h"
#include "trakelle/TrakelleLib.h"

extern char** environ;

namespace trakelle {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAppId = "123456789";
constexpr const char* kDevKey = "sandboxBenchDevKey-0123";
constexpr int kWarmUp = 200;
constexpr int kRequests = 5000;

// The client's requests as the sandbox received them.
struct Captured {
  std::optional<SandboxRequest> firstLaunch;
  std::optional<SandboxRequest> event;
};

// The client, run once against an in-process sandbox, sends a first launch and one event.
Captured capture(const std::string& root) {
  Captured captured;
  Sandbox::Options options;
  options.apps = {{kAppId, kDevKey}};
  auto sandbox = Sandbox::start(options);
  if (!sandbox) return captured;
  URLSessionConfiguration::setHostSettings(
      {sandbox->caCertificatePath(), URLSessionConfiguration::ConnectTo{"127.0.0.1", sandbox->port()}});
  std::thread([] { Application::run(); }).detach();
  Platform::setContainer(std::make_shared<Container>(ContainerRoots{
      FileSystem::join(root, "app"), FileSystem::join(root, "device"), FileSystem::join(root, "groups")}));
  Platform::setMainBundle(Bundle::withInfoDictionary(
      FileSystem::join(root, "Bench.app"), Value::Dictionary{{"CFBundleIdentifier", "com.example.sandboxbench"},
                                                             {"CFBundleShortVersionString", "1.0.0"},
                                                             {"CFBundleVersion", "100"}}));
  auto lib = TrakelleLib::shared();
  lib->setTrakelleDevKey(kDevKey);
  lib->setAppleAppID(kAppId);
  bench::Completions answers;
  lib->startWithCompletionHandler(answers.completion());
  if (answers.waitFor(1, std::chrono::seconds(30))) {
    lib->logEventWithEventName("level_done",
                               Value(Value::Dictionary{{"level", "7"}, {"mode", "hard"}, {"result", "win"}}),
                               answers.completion());
    answers.waitFor(2, std::chrono::seconds(30));
  }
  bench::drain(lib);
  lib.reset();
  TrakelleLib::resetSDK();
  for (const SandboxRequest& request : sandbox->requests()) {
    if (request.endpoint == SandboxEndpoint::FirstLaunch) captured.firstLaunch = request;
    if (request.endpoint == SandboxEndpoint::InAppEvent) captured.event = request;
  }
  return captured;
}

// User and system CPU time in a /proc stat file, in seconds.
double cpuOf(const std::string& path) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU of the sandbox process, and of each of its threads, so far.
double processCpuSeconds(const bench::SandboxProcess& process) {
  return cpuOf("/proc/" + std::to_string(process.pid()) + "/stat");
}

std::map<std::string, double> threadCpuSeconds(const bench::SandboxProcess& process) {
  std::map<std::string, double> threads;
  const std::string tasks = "/proc/" + std::to_string(process.pid()) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    threads[entry.path().filename()] = cpuOf(entry.path() / "stat");
  }
  return threads;
}

struct Environment {
  Environment() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/trakelle-bench_sandbox-XXXXXX";
    root = ::mkdtemp(pattern.data()) ? pattern : std::string();
    captured = capture(root);
    command = std::make_unique<bench::SandboxProcess>(root, kAppId, kDevKey);
  }
  ~Environment() {
    command.reset();
    if (!root.empty()) FileSystem::removeTree(root);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  std::string root;
  Captured captured;
  std::unique_ptr<bench::SandboxProcess> command;
};

Environment& environment() {
  static Environment env;
  return env;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Sends `request` as the client did, over one kept-alive connection, and reports the round
// trips and the sandbox's CPU per request.
void replay(benchmark::State& state, const std::optional<SandboxRequest>& request) {
  auto& env = environment();
  if (!request || env.command->port() == 0) {
    state.SkipWithError("no request was captured, or the sandbox command did not start");
    return;
  }
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request->headers) {
    // libcurl writes these itself.
    if (name == "Host" || name == "Content-Length" || name == "Connection") continue;
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for a body of a few kilobytes.
  headers = curl_slist_append(headers, "Expect:");
  const std::string connectTo = "::127.0.0.1:" + std::to_string(env.command->port());
  curl_slist* connect = curl_slist_append(nullptr, connectTo.c_str());
  const std::string url = request->url();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(curl, CURLOPT_CAINFO, env.command->caCertificatePath().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request->body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);

  std::vector<double> micros;
  micros.reserve(kRequests);
  long status = 0;
  bool failed = false;
  double cpu = 0;
  double busiest = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWarmUp && !failed; ++i) failed = curl_easy_perform(curl) != CURLE_OK;
    const double cpuBefore = processCpuSeconds(*env.command);
    const auto threadsBefore = threadCpuSeconds(*env.command);
    for (int i = 0; i < kRequests && !failed; ++i) {
      const auto begin = Clock::now();
      failed = curl_easy_perform(curl) != CURLE_OK;
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    cpu = processCpuSeconds(*env.command) - cpuBefore;
    // The connection's thread is the one that answers: its time is what a client waits for.
    for (const auto& [thread, seconds] : threadCpuSeconds(*env.command)) {
      const auto before = threadsBefore.find(thread);
      busiest = std::max(busiest, seconds - (before != threadsBefore.end() ? before->second : 0.0));
    }
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect);
  if (failed || status != 200) {
    state.SkipWithError("the sandbox did not answer 200");
    return;
  }
  state.counters["round_trip_p50_us"] = bench::percentile(micros, 0.5);
  state.counters["round_trip_p99_us"] = bench::percentile(micros, 0.99);
  state.counters["sandbox_cpu_per_request_us"] = cpu / kRequests * 1e6;
  state.counters["answering_thread_cpu_per_request_us"] = busiest / kRequests * 1e6;
  state.counters["body_bytes"] = static_cast<double>(request->body.size());
}

void BM_SandboxInAppEvent(benchmark::State& state) { replay(state, environment().captured.event); }
BENCHMARK(BM_SandboxInAppEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SandboxFirstLaunch(benchmark::State& state) { replay(state, environment().captured.firstLaunch); }
BENCHMARK(BM_SandboxFirstLaunch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace trakelle
