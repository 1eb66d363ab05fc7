// Sequential small POSTs to the sandbox over loopback HTTPS: through TrakelleHTTPClient (the
// general request operation on the shared session, JSON body, completion on the caller's
// response queue) and through a bare libcurl handle that makes the same requests (same
// URL, headers including Accept-Encoding, body) with the same connection reuse.
//
// A third side is the least any asynchronous client pays: a bare libcurl multi loop on its
// own thread, fed by the caller.
//
// The sides take turns request by request, so all see the same load on the machine; each
// side's median (and the first two's 90th percentile) per-request time are reported, with
// the ratios of the medians and the TCP connections each run opened (one per side: every
// later request reuses it, with no further TLS handshake).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Sandbox.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLSessionConfiguration.h"
#include "request/TKSDKRouter.h"
#include "transport/TrakelleHTTPClient.h"

namespace trakelle {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAppId = "1234567890";
constexpr int kRequests = 1000;
constexpr int kWarmUp = 50;
const Value::Dictionary kBody{{"app_id", kAppId}, {"error", "bench"}, {"n", 1}};

struct Environment {
  std::unique_ptr<Sandbox> sandbox;
  std::string url;
  std::string body;  // kBody as the client writes it
};

Environment makeEnvironment() {
  Environment env;
  Sandbox::Options options;
  options.apps = {{kAppId, "dev-key-of-the-app"}};
  env.sandbox = Sandbox::start(options);
  if (!env.sandbox) std::abort();
  URLSessionConfiguration::setHostSettings(
      {env.sandbox->caCertificatePath(), URLSessionConfiguration::ConnectTo{"127.0.0.1", env.sandbox->port()}});
  env.url = TKSDKRouter::withAppleId(kAppId).SKANErrorURL()();
  env.body = R"({"app_id":"1234567890","error":"bench","n":1})";
  return env;
}

Environment& environment() {
  static Environment env = makeEnvironment();
  return env;
}

// TCP connections to the sandbox that the kernel knows of, open or lately closed
// (TIME_WAIT): each one cost a TLS handshake.
int connectionsToSandbox() {
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", environment().sandbox->port());
  int count = 0;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    fields >> slot >> local >> remote;
    if (remote.ends_with(port)) ++count;
  }
  return count;
}

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(static_cast<double>(values.size() - 1) * fraction)];
}

// One libcurl handle kept for every request, as a hand-written client would.
class BareCurlHandle {
 public:
  explicit BareCurlHandle(const Environment& env) : connectTo_(env.sandbox->connectTo()) {
    connect_ = curl_slist_append(nullptr, connectTo_.c_str());
    headers_ = curl_slist_append(nullptr, "Accept: application/json");
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, env.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, connect_);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, env.sandbox->caCertificatePath().c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, env.body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(env.body.size()));
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
          static_cast<std::string*>(out)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
  }
  ~BareCurlHandle() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(connect_);
  }
  BareCurlHandle(const BareCurlHandle&) = delete;
  BareCurlHandle& operator=(const BareCurlHandle&) = delete;

  CURL* get() { return curl_; }
  void clearAnswer() { answer_.clear(); }
  long status() {
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  std::string connectTo_;
  CURL* curl_ = curl_easy_init();
  curl_slist* connect_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string answer_;
};

// The synchronous loop: the thread that sends is the thread that waits.
class BareCurlClient {
 public:
  explicit BareCurlClient(const Environment& env) : handle_(env) {}

  // The HTTP status, 0 on a transport failure.
  long post() {
    handle_.clearAnswer();
    return curl_easy_perform(handle_.get()) == CURLE_OK ? handle_.status() : 0;
  }

 private:
  BareCurlHandle handle_;
};

// The least an asynchronous client does: the caller hands the request to a thread that
// runs a libcurl multi loop, and the request counts until that thread sees the answer (no
// hand-over back, none of the client's own work). What separates it from the synchronous
// loop is what any client that returns before the answer pays on this machine.
class MinimalAsyncCurlClient {
 public:
  explicit MinimalAsyncCurlClient(const Environment& env) : handle_(env), thread_([this] { run(); }) {}
  ~MinimalAsyncCurlClient() {
    stopping_ = true;
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }
  MinimalAsyncCurlClient(const MinimalAsyncCurlClient&) = delete;
  MinimalAsyncCurlClient& operator=(const MinimalAsyncCurlClient&) = delete;

  // The HTTP status (0 on a transport failure) and the microseconds until the loop had it.
  std::pair<long, double> post() {
    std::unique_lock lock(mutex_);
    done_ = false;
    start_ = Clock::now();
    wanted_ = true;
    curl_multi_wakeup(multi_);
    answered_.wait(lock, [this] { return done_; });
    return {status_, std::chrono::duration<double, std::micro>(answeredAt_ - start_).count()};
  }

 private:
  void run() {
    while (!stopping_) {
      bool start = false;
      {
        std::lock_guard lock(mutex_);
        start = std::exchange(wanted_, false);
      }
      if (start) {
        handle_.clearAnswer();
        curl_multi_add_handle(multi_, handle_.get());
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        const auto answeredAt = Clock::now();
        const long status = message->data.result == CURLE_OK ? handle_.status() : 0;
        curl_multi_remove_handle(multi_, handle_.get());
        std::lock_guard lock(mutex_);
        answeredAt_ = answeredAt;
        status_ = status;
        done_ = true;
        answered_.notify_one();
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  BareCurlHandle handle_;
  CURLM* multi_ = curl_multi_init();
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable answered_;
  bool wanted_ = false;
  bool done_ = false;
  long status_ = 0;
  Clock::time_point start_;
  Clock::time_point answeredAt_;
  std::thread thread_;
};

// The client's general request operation, waited for from the benchmark's thread. A request
// takes from the call until its completion runs on the response queue: there the caller (the
// facade's serial queue) goes on with the answer. Waking the benchmark's thread afterwards
// is the benchmark's own cost, not the client's.
class WaitingClient {
 public:
  explicit WaitingClient(const Environment& env) : env_(env) {}

  // The HTTP status (0 when there was none) and the microseconds until the completion ran.
  std::pair<std::int64_t, double> post() {
    std::unique_lock lock(mutex_);
    done_ = false;
    lock.unlock();
    const auto start = Clock::now();
    client_->requestWithURL(
        [this] { return URL::parse(env_.url); }, nullptr, "POST", kBody, 0, false, true,
        [this, start](std::optional<Value::Dictionary>, Value::Dictionary info, std::optional<TKSDKError>) {
          const double micros = microsSince(start);
          auto found = info.find(TKSDKHTTPResponseInfo::kStatusCode);
          std::lock_guard guard(mutex_);
          status_ = found == info.end() ? 0 : found->second.asInt64().value_or(0);
          micros_ = micros;
          done_ = true;
          answered_.notify_one();
        });
    lock.lock();
    answered_.wait(lock, [this] { return done_; });
    return {status_, micros_};
  }

 private:
  const Environment& env_;
  std::shared_ptr<TrakelleHTTPClient> client_ = std::make_shared<TrakelleHTTPClient>(
      std::weak_ptr<TKSDKHTTPClientDataSource>(), DispatchQueue::serial("bench.httpclient.response"));
  std::mutex mutex_;
  std::condition_variable answered_;
  bool done_ = false;
  std::int64_t status_ = 0;
  double micros_ = 0;
};

void BM_HTTPClientVersusBareCurl(benchmark::State& state) {
  Environment& env = environment();
  const int connectionsBefore = connectionsToSandbox();
  BareCurlClient bare(env);
  WaitingClient ours(env);
  MinimalAsyncCurlClient floor(env);
  for (int i = 0; i < kWarmUp; ++i) {
    if (bare.post() != 200 || ours.post().first != 200 || floor.post().first != 200) {
      state.SkipWithError("the sandbox did not answer 200");
      return;
    }
  }
  const int connectionsAfterWarmUp = connectionsToSandbox();

  std::vector<double> bareMicros, ourMicros, floorMicros;
  bareMicros.reserve(kRequests);
  ourMicros.reserve(kRequests);
  floorMicros.reserve(kRequests);
  bool failed = false;
  int round = 0;
  for (auto _ : state) {
    // Rotate which goes first, so none always follows another's wake-ups.
    for (int step = 0; step < 3; ++step) {
      switch ((step + round) % 3) {
        case 0: {
          const auto start = Clock::now();
          failed |= bare.post() != 200;
          bareMicros.push_back(microsSince(start));
          break;
        }
        case 1: {
          const auto [status, micros] = ours.post();
          failed |= status != 200;
          ourMicros.push_back(micros);
          break;
        }
        default: {
          const auto [status, micros] = floor.post();
          failed |= status != 200;
          floorMicros.push_back(micros);
          break;
        }
      }
    }
    ++round;
  }
  if (failed) state.SkipWithError("a request was not answered with 200");

  const double bareMedian = percentile(bareMicros, 0.5);
  const double ourMedian = percentile(ourMicros, 0.5);
  const double floorMedian = percentile(floorMicros, 0.5);
  state.counters["bare_median_us"] = bareMedian;
  state.counters["bare_p90_us"] = percentile(bareMicros, 0.9);
  state.counters["client_median_us"] = ourMedian;
  state.counters["client_p90_us"] = percentile(ourMicros, 0.9);
  state.counters["client_vs_bare"] = ourMedian / bareMedian;
  state.counters["async_floor_median_us"] = floorMedian;
  state.counters["async_floor_vs_bare"] = floorMedian / bareMedian;
  // Opened in all (expected: one per side) and during the measured requests (expected: none).
  state.counters["connections"] = connectionsToSandbox() - connectionsBefore;
  state.counters["connections_measured"] = connectionsToSandbox() - connectionsAfterWarmUp;
}

// Each side alone, for profilers (callgrind, perf, heaptrack): what one request costs
// through the client and through the bare loop.
void BM_ClientRequestsAlone(benchmark::State& state) {
  WaitingClient ours(environment());
  for (auto _ : state) {
    if (ours.post().first != 200) state.SkipWithError("the sandbox did not answer 200");
  }
}

void BM_BareRequestsAlone(benchmark::State& state) {
  BareCurlClient bare(environment());
  for (auto _ : state) {
    if (bare.post() != 200) state.SkipWithError("the sandbox did not answer 200");
  }
}

BENCHMARK(BM_HTTPClientVersusBareCurl)->Iterations(kRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientRequestsAlone)->Iterations(kRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRequestsAlone)->Iterations(kRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace trakelle
