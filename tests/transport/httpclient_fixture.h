#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Sandbox.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Platform.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionConfiguration.h"
#include "request/TKSDKRouter.h"
#include "support/TempDir.h"
#include "transport/TrakelleHTTPClient.h"

namespace trakelle::httpclient_test {

// Only a bound on a wait for something due at once; a hang is the only way to reach it.
inline constexpr std::chrono::seconds kPatience{30};
inline constexpr const char* kAppId = "1234567890";
inline constexpr const char* kDevKey = "dev-key-of-the-app";

// One completion's arguments, waited for from the test thread.
template <class T>
class Awaited {
 public:
  // Keeps the first value; a second completion would be a fault the test reports.
  void set(T value) {
    std::lock_guard lock(*mutex_);
    if (++*calls_ == 1) promise_->set_value(std::move(value));
  }
  T get() const {
    if (future_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the completion never ran";
      return T{};
    }
    return future_.get();
  }
  int calls() const {
    std::lock_guard lock(*mutex_);
    return *calls_;
  }

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<int> calls_ = std::make_shared<int>(0);
  std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
  std::shared_future<T> future_ = promise_->get_future().share();
};

// Waits for something that follows at once from what the test did but happens on another
// thread with nothing to wait on; bounded by kPatience.
template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct RequestOutcome {
  std::optional<Value::Dictionary> result;
  Value::Dictionary info;
  std::optional<TKSDKError> error;
  bool onResponseQueue = false;

  std::optional<std::int64_t> status() const { return integer(TKSDKHTTPResponseInfo::kStatusCode); }
  std::optional<std::int64_t> retries() const { return integer(TKSDKHTTPResponseInfo::kRetries); }
  std::optional<std::string> text(std::string_view key) const {
    auto found = info.find(key);
    return found == info.end() ? std::nullopt : found->second.asString();
  }
  std::optional<std::int64_t> integer(std::string_view key) const {
    auto found = info.find(key);
    return found == info.end() ? std::nullopt : found->second.asInt64();
  }
};

// The facade's side of the redirect rule, guarded as the client requires.
class FakeDataSource : public TKSDKHTTPClientDataSource {
 public:
  std::vector<std::string> resolveDeepLinkURLs() const override {
    std::lock_guard lock(mutex_);
    return resolve_;
  }
  void setResolveDeepLinkURLs(std::vector<std::string> hosts) override {
    std::lock_guard lock(mutex_);
    resolve_ = std::move(hosts);
  }
  std::vector<std::string> cachedHTTPRedirections() const override {
    std::lock_guard lock(mutex_);
    return cached_;
  }
  void setCachedHTTPRedirections(std::vector<std::string> hosts) override {
    std::lock_guard lock(mutex_);
    cached_ = std::move(hosts);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> resolve_;
  std::vector<std::string> cached_;
};

// A client whose sessions reach the sandbox under the service's real host names: the host
// settings trust the sandbox's CA and send every host to its loopback port.
class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::Options options;
    options.apps = {{kAppId, kDevKey}};
    std::string error;
    sandbox = Sandbox::start(options, &error);
    ASSERT_TRUE(sandbox) << error;
    URLSessionConfiguration::setHostSettings(
        {sandbox->caCertificatePath(), URLSessionConfiguration::ConnectTo{"127.0.0.1", sandbox->port()}});
    sharedSession = URLSession::make(URLSessionConfiguration::defaultConfiguration(),
                                     DispatchQueue::serial("test.httpclient.shared"));
    client = std::make_shared<TrakelleHTTPClient>(dataSource, responseQueue, sharedSession);
  }

  void TearDown() override {
    client.reset();
    sharedSession.reset();
    URLSessionConfiguration::setHostSettings({});
    Platform::setClock(nullptr);
  }

  TKSDKHTTPClientProtocol::RequestCompletion completionInto(Awaited<RequestOutcome> awaited) const {
    return [awaited, queue = responseQueue](std::optional<Value::Dictionary> result, Value::Dictionary info,
                                            std::optional<TKSDKError> error) mutable {
      awaited.set({std::move(result), std::move(info), std::move(error), queue->isCurrent()});
    };
  }

  // The general request operation, waited for.
  RequestOutcome request(const std::string& url, std::string_view method = "GET", std::int64_t retries = 0,
                         bool isReturnJSON = false, bool isSharedSession = true,
                         std::optional<Value::Dictionary> dictionary = std::nullopt,
                         TKSDKHTTPClientProtocol::RequestBuilder builder = nullptr) {
    Awaited<RequestOutcome> awaited;
    client->requestWithURL([url] { return URL::parse(url); }, std::move(builder), method, std::move(dictionary),
                           retries, isReturnJSON, isSharedSession, completionInto(awaited));
    return awaited.get();
  }

  // A GET endpoint of the service under the app's own host names.
  std::string skRulesURL() const { return router.skRulesURL("uid-1", kAppId, "USD", "6.14.3", "17.5"); }

  ScopedTempContainer container;
  std::unique_ptr<Sandbox> sandbox;
  TKSDKRouter router = TKSDKRouter::withAppleId(kAppId);
  std::shared_ptr<FakeDataSource> dataSource = std::make_shared<FakeDataSource>();
  std::shared_ptr<DispatchQueue> responseQueue = DispatchQueue::serial("test.httpclient.response");
  std::shared_ptr<URLSession> sharedSession;
  std::shared_ptr<TrakelleHTTPClient> client;
};

}  // namespace trakelle::httpclient_test
