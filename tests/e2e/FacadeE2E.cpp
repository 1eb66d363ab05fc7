#include "FacadeE2E.h"

#include <thread>

#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKRequestPipeline.h"
#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/time/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKEventCache.h"
#include "transport/TKSDKEventCacheFile.h"
#include "platform/base/Platform.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/storage/UserDefaults.h"

namespace trakelle {

namespace {

// The app's main thread: the pipeline hops to the main queue for the screen brightness, so
// something must pump it. One per process, as an app has.
void ensureMainLoop() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread([] { Application::run(); }).detach(); });
}

}  // namespace

void FacadeE2E::SetUp() {
  ensureMainLoop();
  clock_ = std::make_shared<ManualClock>();
  previousClock_ = Platform::clock();
  Platform::setClock(clock_);
  previousBundle_ = Platform::mainBundle();
  Platform::setMainBundle(Bundle::withInfoDictionary(container_.directory().join("Game.app"),
                                                     Value::Dictionary{{"CFBundleIdentifier", "com.example.game"},
                                                                       {"CFBundleShortVersionString", "1.2.0"},
                                                                       {"CFBundleVersion", "120"},
                                                                       {"CFBundleDisplayName", "Game"}}));

  Sandbox::Options options;
  options.apps = {{kAppId, kDevKey}};
  // Tests look into whole bodies, megabyte values included.
  options.maxRecordedBodyBytes = 8 * 1024 * 1024;
  // The client's clock stands still here, so a request cut off by the server is retried only
  // when a test moves it. On a loaded machine a TLS handshake can stall past the service's
  // one second of idleness; no test waits for an idle connection to close.
  options.keepAliveTimeout = std::chrono::seconds(30);
  std::string error;
  sandbox_ = Sandbox::start(std::move(options), &error);
  ASSERT_TRUE(sandbox_) << error;
  // The shared session reads these when it is made: once per test process.
  URLSessionConfiguration::setHostSettings(
      {sandbox_->caCertificatePath(), URLSessionConfiguration::ConnectTo{"127.0.0.1", sandbox_->port()}});
}

void FacadeE2E::TearDown() {
  relaunch();
  UserDefaults::synchronizeAll();
  if (sandbox_) sandbox_->stop();
  Platform::setMainBundle(previousBundle_);
  Platform::setClock(previousClock_);
}

std::shared_ptr<TrakelleLib> FacadeE2E::facade(bool configure) {
  auto lib = TrakelleLib::shared();
  current_ = lib;
  if (!measureSKAN_) lib->setDisableSKAdNetwork(true);
  if (configure) {
    lib->setTrakelleDevKey(kDevKey);
    lib->setAppleAppID(kAppId);
  }
  return lib;
}

void FacadeE2E::relaunch() {
  settle();
  TrakelleLib::resetSDK();
}

void FacadeE2E::settle() {
  auto lib = current_.lock();
  if (!lib) return;
  // A request hops serial -> main -> serial -> commit -> serial before it reaches the
  // buffer, and due events are built a few at a time; one that waits for room in the cache
  // goes on once the buffer has taken in those ahead of it (buffer queue) and the files
  // they drop are gone (commit queue). The hops are walked until nothing more reaches it.
  const auto& serial = TKSDKFacadeAccess::state(*lib)->serial;
  const auto& bufferQueue = TKSDKFacadeAccess::state(*lib)->networkBuffer->bufferQueue();
  const auto pipeline = TKSDKFacadeAccess::pipeline(*lib);
  // Done when none is left, or when rounds stop moving any (they wait on something else:
  // the clock, a gate, the network).
  std::size_t onTheirWay = 0;
  int still = 0;
  for (int round = 0; round < 10'000 && still < 5; ++round) {
    serial->sync([] {});
    DispatchQueue::main()->sync([] {});
    serial->sync([] {});
    pipeline->commitQueue()->sync([] {});
    serial->sync([] {});
    bufferQueue->sync([] {});
    pipeline->commitQueue()->sync([] {});
    std::size_t left = 0;
    serial->sync([&] { left = pipeline->requestsOnTheirWay(); });
    if (left == 0) break;
    still = round > 0 && left == onTheirWay ? still + 1 : 0;
    onTheirWay = left;
  }
  TKSDKFacadeAccess::state(*lib)->networkBuffer->bufferQueue()->sync([] {});
  // Files of requests that left the buffer are deleted behind it.
  pipeline->commitQueue()->sync([] {});
}

void FacadeE2E::waitUntilBufferIdle() {
  auto lib = current_.lock();
  if (!lib) return;
  const auto buffer = TKSDKFacadeAccess::state(*lib)->networkBuffer;
  for (int round = 0; round < 2000; ++round) {
    settle();
    bool idle = false;
    buffer->bufferQueue()->sync([&] { idle = !buffer->isFlushing(); });
    if (idle) {
      settle();
      buffer->bufferQueue()->sync([&] { idle = !buffer->isFlushing(); });
      if (idle) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the network buffer never went idle";
}

std::vector<std::string> FacadeE2E::cacheFiles() const {
  // The requests' files: not the hidden ones being written, or kept to be written over.
  auto names = FileSystem::listDirectory(TKSDKEventCache::cacheDirectory());
  std::erase_if(names, [](const std::string& name) {
    return TKSDKEventCacheFile::isTemporaryName(name) || name == TKSDKEventCache::kLedgerName;
  });
  return names;
}

void FacadeE2E::goOffline() {
  for (auto endpoint : {SandboxEndpoint::FirstLaunch, SandboxEndpoint::Launch, SandboxEndpoint::SearchAdsLaunch,
                        SandboxEndpoint::InAppEvent}) {
    sandbox_->script(endpoint, SandboxAnswer::dropped());
  }
}

void FacadeE2E::advance(double seconds) { clock_->advance(seconds); }

bool FacadeE2E::isBufferedRequest(const SandboxRequest& request) {
  return request.endpoint != SandboxEndpoint::ReinstallDetection &&
         request.endpoint != SandboxEndpoint::UninstallRegistration &&
         request.endpoint != SandboxEndpoint::Configuration;
}

std::vector<SandboxRequest> FacadeE2E::bufferedRequests() const {
  std::vector<SandboxRequest> result;
  for (auto& request : sandbox_->requests()) {
    if (isBufferedRequest(request)) result.push_back(std::move(request));
  }
  return result;
}

bool FacadeE2E::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (bufferedRequests().size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !sandbox_->waitForRequests(sandbox_->requestCount() + 1, left)) {
      return bufferedRequests().size() >= count;
    }
  }
  return true;
}

std::vector<SandboxRequest> FacadeE2E::requests(SandboxEndpoint endpoint) const { return sandbox_->requests(endpoint); }

std::vector<SandboxRequest> FacadeE2E::answered() const {
  std::vector<SandboxRequest> result;
  for (auto& request : bufferedRequests()) {
    if (request.answerStatus) result.push_back(std::move(request));
  }
  return result;
}

bool FacadeE2E::waitForAnswered(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (answered().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

FacadeE2E::CompletionProbe::~CompletionProbe() {
  std::lock_guard guard(alive->first);
  alive->second = false;
}

TrakelleLib::Completion FacadeE2E::CompletionProbe::completion() {
  {
    std::lock_guard guard(alive->first);
    alive->second = true;
  }
  return [this, alive = alive](const std::optional<Value>& r, const std::optional<TKSDKError>& e) {
    std::lock_guard aliveGuard(alive->first);
    if (!alive->second) return;
    std::lock_guard guard(mutex);
    ++calls;
    result = r;
    error = e;
    called.notify_all();
  };
}

bool FacadeE2E::CompletionProbe::waitForCall(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  return called.wait_for(lock, timeout, [this] { return calls > 0; });
}

int FacadeE2E::CompletionProbe::callCount() {
  std::lock_guard guard(mutex);
  return calls;
}

std::string bodyText(const SandboxRequest& request, std::string_view key) {
  const Value* value = request.bodyValue(key);
  if (!value || !value->isString()) return {};
  return *value->asString();
}

}  // namespace trakelle

namespace trakelle {

std::string failedChecks(const SandboxRequest& request) {
  std::string text = std::string(nameOf(request.endpoint)) + ":";
  for (const auto& check : request.checks) {
    if (!check.passed) text += " " + check.name + " (" + check.detail + ")";
  }
  return text;
}

}  // namespace trakelle
