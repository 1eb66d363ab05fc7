#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "FacadeE2E.h"
#include "trakelle/trakelle.h"

namespace trakelle {
namespace {

// What a C completion received; the texts are copied, as they live only during the call.
struct CResult {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  int httpStatus = -1;
  std::string resultJson;
  bool hasError = false;

  static void record(void* userData, const trakelle_result* result) {
    auto& self = *static_cast<CResult*>(userData);
    std::lock_guard guard(self.mutex);
    ++self.calls;
    self.httpStatus = result->http_status;
    if (result->result_json) self.resultJson = result->result_json;
    self.hasError = result->error_domain != nullptr;
    self.called.notify_all();
  }
};

class CInterfaceE2E : public FacadeE2E {};

// A C host's launch and event travel the same road as a C++ host's: the sandbox checks
// them, the completions hear the answers, and a flush waits for both.
TEST_F(CInterfaceE2E, LaunchAndEventReachTheServiceAndComplete) {
  facade(false);
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  const std::string options = std::string(R"({"devKey":")") + kDevKey + R"(","appleAppID":")" + kAppId +
                              R"(","disableCollectASA":true})";
  ASSERT_EQ(trakelle_configure(client, options.c_str()), TRAKELLE_OK);

  CResult launch;
  CResult event;
  ASSERT_EQ(trakelle_start(client, CResult::record, &launch), TRAKELLE_OK);
  ASSERT_EQ(trakelle_log_event(client, "level_done", R"({"level":3,"hero":"Zoë"})", CResult::record, &event),
            TRAKELLE_OK);
  advance(0.5);  // the event is built 0.4 seconds after the call
  EXPECT_EQ(trakelle_flush(client, 20), TRAKELLE_OK);

  for (auto* result : {&launch, &event}) {
    std::lock_guard guard(result->mutex);
    EXPECT_EQ(result->calls, 1);
    EXPECT_EQ(result->httpStatus, 200);
    EXPECT_EQ(result->resultJson, R"({"statusCode":200})");
    EXPECT_FALSE(result->hasError);
  }
  const auto all = answered();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& request : all) EXPECT_TRUE(request.allChecksPassed()) << failedChecks(request);
  EXPECT_EQ(bodyText(all[1], "event"), "level_done");
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
}

// What the C delegates heard; texts copied, as they live only during the call.
struct CDelegates {
  std::mutex mutex;
  std::condition_variable called;
  std::string conversionData;
  std::string conversionError;
  int deepLinkStatus = -1;
  std::string deepLink;
  std::string deepLinkError;

  static void onConversionData(void* userData, const char* json, const char* error) {
    auto& self = *static_cast<CDelegates*>(userData);
    std::lock_guard guard(self.mutex);
    if (json) self.conversionData = json;
    if (error) self.conversionError = error;
    self.called.notify_all();
  }
  static void onDeepLink(void* userData, int status, const char* json, const char* error) {
    auto& self = *static_cast<CDelegates*>(userData);
    std::lock_guard guard(self.mutex);
    self.deepLinkStatus = status;
    if (json) self.deepLink = json;
    if (error) self.deepLinkError = error;
    self.called.notify_all();
  }
  bool waitForBoth() {
    std::unique_lock lock(mutex);
    return called.wait_for(lock, std::chrono::seconds(20), [&] {
      return (!conversionData.empty() || !conversionError.empty()) && deepLinkStatus >= 0;
    });
  }
};

// A C host's delegates receive the installation's conversion data and its deferred deep
// link as JSON text, as the C++ delegates do.
TEST_F(CInterfaceE2E, DelegatesReceiveConversionDataAndTheDeferredDeepLink) {
  facade(false);
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  CDelegates heard;
  ASSERT_EQ(trakelle_set_conversion_data_delegate(client, CDelegates::onConversionData, &heard), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_deep_link_delegate(client, CDelegates::onDeepLink, &heard), TRAKELLE_OK);
  const std::string options = std::string(R"({"devKey":")") + kDevKey + R"(","appleAppID":")" + kAppId +
                              R"(","disableCollectASA":true})";
  ASSERT_EQ(trakelle_configure(client, options.c_str()), TRAKELLE_OK);
  ASSERT_EQ(trakelle_start(client, nullptr, nullptr), TRAKELLE_OK);
  ASSERT_TRUE(heard.waitForBoth());
  {
    std::lock_guard guard(heard.mutex);
    EXPECT_NE(heard.conversionData.find("\"is_first_launch\":true"), std::string::npos) << heard.conversionData;
    EXPECT_EQ(heard.deepLinkStatus, TRAKELLE_DEEP_LINK_FOUND) << heard.deepLinkError;
    EXPECT_NE(heard.deepLink.find("deep_link_value"), std::string::npos) << heard.deepLink;
  }
  // Removing them is allowed at any time.
  EXPECT_EQ(trakelle_set_conversion_data_delegate(client, nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_set_deep_link_delegate(client, nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
}

// A completion that records how it was called: the underlying error, and what a flush
// from inside it answered.
struct CFailure {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  std::string domain;
  std::string underlyingDomain;
  std::string underlyingMessage;
  std::int64_t underlyingCode = 0;
  trakelle_client* client = nullptr;
  int flushInside = -1;

  static void record(void* userData, const trakelle_result* result) {
    auto& self = *static_cast<CFailure*>(userData);
    const int flushed = self.client ? trakelle_flush(self.client, 30) : -1;
    std::lock_guard guard(self.mutex);
    ++self.calls;
    self.flushInside = flushed;
    if (result->error_domain) self.domain = result->error_domain;
    if (result->underlying_error_domain) self.underlyingDomain = result->underlying_error_domain;
    if (result->underlying_error_message) self.underlyingMessage = result->underlying_error_message;
    self.underlyingCode = result->underlying_error_code;
    self.called.notify_all();
  }
  bool waitForCall() {
    std::unique_lock lock(mutex);
    return called.wait_for(lock, std::chrono::seconds(20), [&] { return calls > 0; });
  }
};

// A C host sees the transport's error beneath a network failure; and a flush from
// inside a completion answers at once instead of waiting out its time on the queue it
// blocks.
TEST_F(CInterfaceE2E, NetworkFailureCarriesItsUnderlyingErrorAndFlushInsideAnswers) {
  goOffline();
  facade(false);
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  const std::string options = std::string(R"({"devKey":")") + kDevKey + R"(","appleAppID":")" + kAppId +
                              R"(","disableCollectASA":true})";
  ASSERT_EQ(trakelle_configure(client, options.c_str()), TRAKELLE_OK);
  CFailure launch;
  launch.client = client;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(trakelle_start(client, CFailure::record, &launch), TRAKELLE_OK);
  ASSERT_TRUE(launch.waitForCall());
  // The release waits for a completion under way: no lock the completion takes is held.
  std::unique_lock guard(launch.mutex);
  EXPECT_EQ(launch.calls, 1);
  EXPECT_EQ(launch.flushInside, TRAKELLE_ERROR_WRONG_THREAD);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_EQ(launch.domain, "com.trakelle.sdk.network");
  // The transport's own error, at the bottom of the chain, not the client's wrapping of it.
  EXPECT_EQ(launch.underlyingDomain, "NSURLErrorDomain");
  EXPECT_LT(launch.underlyingCode, 0);
  EXPECT_FALSE(launch.underlyingMessage.empty());
  guard.unlock();
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
}

// Releasing a handle ends its completions: one whose answer comes later is never called,
// so a binding may free its user data once the release returns.
TEST_F(CInterfaceE2E, NoCompletionRunsAfterItsHandleIsReleased) {
  facade(false);
  trakelle_client* client = nullptr;
  trakelle_client* keeper = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  ASSERT_EQ(trakelle_client_create(&keeper), TRAKELLE_OK);
  const std::string options = std::string(R"({"devKey":")") + kDevKey + R"(","appleAppID":")" + kAppId +
                              R"(","disableCollectASA":true})";
  ASSERT_EQ(trakelle_configure(client, options.c_str()), TRAKELLE_OK);
  CResult released;
  CResult kept;
  ASSERT_EQ(trakelle_start(keeper, nullptr, nullptr), TRAKELLE_OK);  // events follow the launch
  ASSERT_EQ(trakelle_log_event(client, "level_done", nullptr, CResult::record, &released), TRAKELLE_OK);
  ASSERT_EQ(trakelle_log_event(keeper, "level_kept", "{\"n\":2}", CResult::record, &kept), TRAKELLE_OK);
  ASSERT_EQ(trakelle_client_release(client), TRAKELLE_OK);
  advance(0.5);  // the events are built 0.4 seconds after the call
  EXPECT_EQ(trakelle_flush(keeper, 20), TRAKELLE_OK);
  {
    std::lock_guard guard(kept.mutex);
    EXPECT_EQ(kept.calls, 1);
    EXPECT_EQ(kept.httpStatus, 200);
  }
  {
    std::lock_guard guard(released.mutex);
    EXPECT_EQ(released.calls, 0);
  }
  EXPECT_EQ(trakelle_client_release(keeper), TRAKELLE_OK);
}

}  // namespace
}  // namespace trakelle
