#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "FacadeE2E.h"
#include "platform/base/Platform.h"
#include "platform/data/Json.h"
#include "platform/io/FileSystem.h"
#include "revenue/TKSDKStoreReceipt.h"
#include "platform/device/SKAdNetwork.h"
#include "platform/device/SystemFrameworks.h"
#include "platform/time/ManualClock.h"
#include "support/ScopedDevice.h"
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

class CInterfaceE2E : public FacadeE2E {
 protected:
  static std::string configuration() {
    return std::string(R"({"devKey":")") + kDevKey + R"(","appleAppID":")" + kAppId + R"(","disableCollectASA":true})";
  }
};

// A C host's launch and event travel the same road as a C++ host's: the sandbox checks
// them, the completions hear the answers, and a flush waits for both.
TEST_F(CInterfaceE2E, LaunchAndEventReachTheServiceAndComplete) {
  facade(false);
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  const std::string options =
      std::string(R"({"devKey":")") + kDevKey + R"(","appleAppID":")" + kAppId + R"(","disableCollectASA":true})";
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
  const std::string options =
      std::string(R"({"devKey":")") + kDevKey + R"(","appleAppID":")" + kAppId + R"(","disableCollectASA":true})";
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
  const std::string options =
      std::string(R"({"devKey":")") + kDevKey + R"(","appleAppID":")" + kAppId + R"(","disableCollectASA":true})";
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
  const std::string options =
      std::string(R"({"devKey":")") + kDevKey + R"(","appleAppID":")" + kAppId + R"(","disableCollectASA":true})";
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

// What a C host's app-open callback heard.
struct CAppOpen {
  std::mutex mutex;
  std::condition_variable called;
  std::vector<std::string> attributions;

  static void record(void* userData, const char* json, const char* error) {
    auto& self = *static_cast<CAppOpen*>(userData);
    std::lock_guard guard(self.mutex);
    self.attributions.emplace_back(json ? json : std::string("error: ") + (error ? error : ""));
    self.called.notify_all();
  }
  bool waitForOne() {
    std::unique_lock lock(mutex);
    return called.wait_for(lock, std::chrono::seconds(20), [&] { return !attributions.empty(); });
  }
};

// A link opened through C reaches the app-open callback, and the next launch reports it
// with the parameters the host asked to append and the application that opened it.
TEST_F(CInterfaceE2E, ALinkOpenedFromCReachesTheCallbackAndTheNextLaunch) {
  facade(false);
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  ASSERT_EQ(trakelle_configure(client, configuration().c_str()), TRAKELLE_OK);
  CAppOpen heard;
  ASSERT_EQ(trakelle_set_app_open_attribution_delegate(client, CAppOpen::record, &heard), TRAKELLE_OK);
  ASSERT_EQ(trakelle_append_parameters_to_deep_linking_url(client, "mygame", R"({"tk_source":"promo"})"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_handle_open_url_with_options(client, "mygame://open?x=1",
                                                  R"({"UIApplicationOpenURLOptionsSourceApplicationKey":"com.mail"})"),
            TRAKELLE_OK);
  ASSERT_TRUE(heard.waitForOne());
  {
    std::lock_guard guard(heard.mutex);
    EXPECT_NE(heard.attributions[0].find("mygame://open?x=1"), std::string::npos) << heard.attributions[0];
  }
  waitUntilBufferIdle();
  CResult launch;
  ASSERT_EQ(trakelle_start(client, CResult::record, &launch), TRAKELLE_OK);
  EXPECT_EQ(trakelle_flush(client, 20), TRAKELLE_OK);
  const auto sent = answered();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].allChecksPassed()) << failedChecks(sent[0]);
  EXPECT_EQ(bodyText(sent[0], "tk_deeplink"), "mygame://open?x=1&tk_source=promo");
  EXPECT_EQ(bodyText(sent[0], "open_referrer"), "com.mail");
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
}

// A purchase validated in one request and both roads of ad revenue, from C, pass the
// sandbox's checks; the purchase's completion carries the confirmed status.
TEST_F(CInterfaceE2E, PurchaseAndAdRevenueFromCReachTheService) {
  facade(false);
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  ASSERT_EQ(trakelle_configure(client, configuration().c_str()), TRAKELLE_OK);
  ASSERT_EQ(trakelle_start(client, nullptr, nullptr), TRAKELLE_OK);
  ASSERT_TRUE(waitForRequests(1));
  CResult purchase;
  ASSERT_EQ(
      trakelle_validate_and_log_purchase(
          client, R"({"productId":"com.example.gems","transactionId":"1000000456","currency":"USD","price":"1.99"})",
          R"({"bundle":"starter"})", CResult::record, &purchase),
      TRAKELLE_OK);
  ASSERT_EQ(trakelle_log_ad_revenue(client, "testnet", 3, 0.02, "USD", R"({"ad_unit":"top"})"), TRAKELLE_OK);
  ASSERT_EQ(
      trakelle_track_ad_network_event(client, "testads", "DidTrackImpression", "banner", R"({"placement":"menu"})"),
      TRAKELLE_OK);
  ASSERT_TRUE(waitForRequests(4));
  EXPECT_EQ(trakelle_flush(client, 20), TRAKELLE_OK);
  {
    std::lock_guard guard(purchase.mutex);
    EXPECT_EQ(purchase.calls, 1);
    EXPECT_FALSE(purchase.hasError);
    EXPECT_EQ(purchase.httpStatus, 200);
    EXPECT_NE(purchase.resultJson.find("\"status\":0"), std::string::npos) << purchase.resultJson;
  }
  const auto validated = requests(SandboxEndpoint::ValidateAndLog);
  ASSERT_EQ(validated.size(), 1u);
  EXPECT_TRUE(validated[0].allChecksPassed()) << failedChecks(validated[0]);
  waitUntilBufferIdle();
  const auto revenue = requests(SandboxEndpoint::AdRevenue);
  ASSERT_EQ(revenue.size(), 2u);
  for (const auto& request : revenue) EXPECT_TRUE(request.allChecksPassed()) << failedChecks(request);
  EXPECT_EQ(*revenue[0].bodyValue("ad_network")->find("payload")->find("ad_unit"), Value("top"));
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
}

// Consent, the sharing filter and partner data set from C reach the launch; the push
// token is registered for uninstall measurement.
TEST_F(CInterfaceE2E, PrivacySettingsFromCReachTheLaunchAndTheTokenIsRegistered) {
  facade(false);
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  ASSERT_EQ(trakelle_configure(client, configuration().c_str()), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_consent_data(client, true, true, false), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_sharing_filter_for_partners(client, R"(["partner_a"])"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_partner_data(client, "partner_a", R"({"level":3})"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_start(client, nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_flush(client, 20), TRAKELLE_OK);
  const auto sent = answered();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].allChecksPassed()) << failedChecks(sent[0]);
  EXPECT_TRUE(sent[0].passed("consent_data"));
  EXPECT_EQ(*sent[0].bodyValue("sharing_filter"), Value(Value::Array{Value("partner_a")}));
  EXPECT_EQ(*sent[0].bodyValue("partner_data"),
            Value(Value::Dictionary{{"partner_a", Value::Dictionary{{"level", 3}}}}));

  const std::uint8_t token[] = {0x0A, 0xFF};
  ASSERT_EQ(trakelle_register_uninstall(client, token, sizeof token), TRAKELLE_OK);
  advance(3.5);
  ASSERT_TRUE(sandbox().waitForRequests(sandbox().requestCount() + 1, std::chrono::seconds(20)));
  for (int i = 0; i < 20 && requests(SandboxEndpoint::UninstallRegistration).empty(); ++i) {
    sandbox().waitForRequests(sandbox().requestCount() + 1, std::chrono::seconds(1));
  }
  const auto registrations = requests(SandboxEndpoint::UninstallRegistration);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_TRUE(registrations[0].allChecksPassed()) << failedChecks(registrations[0]);
  EXPECT_EQ(bodyText(registrations[0], "devicetoken"), "0aff");
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
}

// What a purchase completion heard, with the error's fields.
struct CPurchase {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  int httpStatus = -1;
  std::string resultJson;
  std::string domain;
  std::string message;
  std::int64_t code = 0;

  static void record(void* userData, const trakelle_result* result) {
    auto& self = *static_cast<CPurchase*>(userData);
    std::lock_guard guard(self.mutex);
    ++self.calls;
    self.httpStatus = result->http_status;
    self.resultJson = result->result_json ? result->result_json : "";
    self.domain = result->error_domain ? result->error_domain : "";
    self.message = result->error_message ? result->error_message : "";
    self.code = result->error_code;
    self.called.notify_all();
  }
  bool waitForOne(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return called.wait_for(lock, timeout, [&] { return calls > 0; });
  }
};

constexpr const char* kPurchaseDetails =
    R"({"productId":"com.example.gems","transactionId":"1000000456","currency":"USD","price":"1.99"})";

// Every answer that does not confirm the purchase comes with an error saying why, and the
// answer's HTTP status: the completion cannot be read as "confirmed" or "never sent".
TEST_F(CInterfaceE2E, APurchaseNotConfirmedAlwaysSaysWhyAndKeepsItsStatus) {
  facade(false);
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  ASSERT_EQ(trakelle_configure(client, configuration().c_str()), TRAKELLE_OK);
  ASSERT_EQ(trakelle_start(client, nullptr, nullptr), TRAKELLE_OK);
  ASSERT_TRUE(waitForRequests(1));
  struct Case {
    const char* name;
    SandboxAnswer answer;
    int status;
    int httpStatus;
    const char* why;
  };
  // An answer that is not a JSON object reads as one without a "result".
  const char* kNoResult = "not a JSON object with a \"result\"";
  const std::vector<Case> cases = {
      {"refused", SandboxAnswer::withStatus(200, R"({"result":false})"), 1, 200, "did not confirm"},
      {"html", SandboxAnswer::withStatus(200, "<html>hi</html>", "text/html"), 1, 200, kNoResult},
      {"empty", SandboxAnswer::withStatus(200, ""), 1, 200, kNoResult},
      {"truncated", SandboxAnswer::withStatus(200, R"({"status":"ok","da)"), 1, 200, kNoResult},
      {"array", SandboxAnswer::withStatus(200, "[1,2]"), 1, 200, kNoResult},
      {"no result", SandboxAnswer::withStatus(200, R"({"status":[1]})"), 1, 200, kNoResult},
      {"wrong types", SandboxAnswer::withStatus(200, R"({"status":[1],"result":"x"})"), 1, 200, "not true or false"},
      {"server error", SandboxAnswer::withStatus(503, "oops"), 2, 503, ""},
  };
  for (const auto& c : cases) {
    // Every try, retries included, gets the same answer.
    sandbox().script(SandboxEndpoint::ValidateAndLog, c.answer);
    CPurchase purchase;
    ASSERT_EQ(trakelle_validate_and_log_purchase(client, kPurchaseDetails, nullptr, CPurchase::record, &purchase),
              TRAKELLE_OK);
    // A failed try is retried after a wait on the manual clock.
    for (int round = 0; round < 40 && !purchase.waitForOne(std::chrono::milliseconds(500)); ++round) advance(30);
    std::lock_guard guard(purchase.mutex);
    ASSERT_EQ(purchase.calls, 1) << c.name;
    EXPECT_NE(purchase.resultJson.find("\"status\":" + std::to_string(c.status)), std::string::npos)
        << c.name << ": " << purchase.resultJson;
    EXPECT_EQ(purchase.httpStatus, c.httpStatus) << c.name;
    EXPECT_NE(purchase.resultJson.find("\"statusCode\":" + std::to_string(c.httpStatus)), std::string::npos)
        << c.name << ": " << purchase.resultJson;
    EXPECT_EQ(purchase.domain, "com.trakelle.sdk.purchasevalidation") << c.name;
    EXPECT_NE(purchase.message.find(c.why), std::string::npos) << c.name << ": " << purchase.message;
    if (c.status == 2) {
      EXPECT_EQ(purchase.code, c.httpStatus) << c.name;
    }
  }
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
}

// Caller-owned JSON from a state entry, parsed.
Value takenJson(char* text) {
  const std::string copy = text ? text : "";
  trakelle_string_free(text);
  auto parsed = parseJson(copy);
  if (!parsed || !parsed.value()->isDictionary()) {
    ADD_FAILURE() << "not a JSON object: " << copy;
    return Value(Value::Dictionary{});
  }
  return *parsed.value();
}

// The remote configuration the service signed is read back from C: its version, when it
// is due again, and the diagnostics it switches on.
TEST_F(CInterfaceE2E, RemoteConfigurationStateReadsBackFromC) {
  sandbox().setConfiguration(
      kAppId, R"({"ver":"e2e-1","features":{"r_debugger":[{"data":{"v1":{"ttl":4102444800,"counter":10}}}],)"
              R"("exc_mngr":[{"data":{"v1":{"min":1,"ttl":4102444800,"expire":30,"sdk_ver":"6.14"}}}]}})");
  facade(false);
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  char* before = nullptr;
  ASSERT_EQ(trakelle_get_remote_config_state(client, &before), TRAKELLE_OK);
  const Value none = takenJson(before);
  EXPECT_EQ(*none.find("held"), Value(false));
  EXPECT_EQ(*none.find("version"), Value(nullptr));
  EXPECT_EQ(*none.find("features"), Value(Value::Array{}));

  ASSERT_EQ(trakelle_configure(client, configuration().c_str()), TRAKELLE_OK);
  ASSERT_EQ(trakelle_start(client, nullptr, nullptr), TRAKELLE_OK);
  ASSERT_TRUE(waitForRequests(1));
  waitUntilBufferIdle();
  char* after = nullptr;
  ASSERT_EQ(trakelle_get_remote_config_state(client, &after), TRAKELLE_OK);
  const Value held = takenJson(after);
  EXPECT_EQ(*held.find("held"), Value(true));
  EXPECT_EQ(*held.find("valid"), Value(true));
  EXPECT_EQ(*held.find("version"), Value("e2e-1"));
  const auto expires = held.find("expiresAt")->asDouble();
  ASSERT_TRUE(expires);
  EXPECT_GT(*expires, clock().now());
  EXPECT_EQ(*held.find("features"), Value(Value::Array{Value("remoteDebugger"), Value("exceptionManager")}));
  EXPECT_EQ(trakelle_get_remote_config_state(client, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
}

// SKAdNetwork's state from C: the value the rule set raised, whether its window is open,
// and the switch.
class CInterfaceSKAN : public CInterfaceE2E {
 protected:
  void SetUp() override {
    CInterfaceE2E::SetUp();
    measureSKAN_ = true;
    Platform::setSystemFrameworks(std::make_shared<SystemFrameworks>());
    Platform::setSKAdNetwork(network_);
  }
  void TearDown() override {
    CInterfaceE2E::TearDown();
    Platform::setSKAdNetwork(nullptr);
    Platform::setSystemFrameworks(nullptr);
  }
  Value state(trakelle_client* client) {
    char* json = nullptr;
    EXPECT_EQ(trakelle_get_skan_state(client, &json), TRAKELLE_OK);
    return takenJson(json);
  }

  ScopedDevice device_{{{"systemVersion", Value("16.4")}}};
  std::shared_ptr<SKAdNetwork> network_ = std::make_shared<SKAdNetwork>();
};

TEST_F(CInterfaceSKAN, ConversionValueAndWindowReadBackFromC) {
  facade(false);
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  const Value fresh = state(client);
  EXPECT_EQ(*fresh.find("fineValue"), Value(0));
  EXPECT_EQ(*fresh.find("coarseValue"), Value(nullptr));
  EXPECT_EQ(*fresh.find("windowEnded"), Value(true)) << "no rule set yet";
  EXPECT_EQ(*fresh.find("disabled"), Value(false));

  // The key and the id ask for the rule set; the launch then counts as its first event.
  ASSERT_EQ(trakelle_configure(client, configuration().c_str()), TRAKELLE_OK);
  const auto rulesAnswered = [&] {
    const auto rules = requests(SandboxEndpoint::SKRules);
    return !rules.empty() && rules[0].answerStatus;
  };
  for (int round = 0; round < 400 && !rulesAnswered(); ++round) {
    sandbox().waitForRequests(sandbox().requestCount() + 1, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(rulesAnswered());
  waitUntilBufferIdle();
  ASSERT_EQ(trakelle_start(client, nullptr, nullptr), TRAKELLE_OK);
  ASSERT_EQ(trakelle_flush(client, 20), TRAKELLE_OK);
  network_->waitForCompletions();
  const Value raised = state(client);
  EXPECT_EQ(*raised.find("fineValue"), Value(1)) << "the launch is the rule set's first event";
  EXPECT_EQ(*raised.find("coarseValue"), Value("low"));
  EXPECT_EQ(*raised.find("windowEnded"), Value(false));

  ASSERT_EQ(trakelle_set_disable_skadnetwork(client, true), TRAKELLE_OK);
  EXPECT_EQ(*state(client).find("disabled"), Value(true));
  EXPECT_EQ(trakelle_get_skan_state(client, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
}

// The receipt form from C: a confirmed purchase has no error and the service's answer in
// result_json; one the service failed keeps its HTTP status. Either way the request left,
// so http_status is not 0.
TEST_F(CInterfaceE2E, AnInAppPurchaseWithAReceiptKeepsTheAnswersStatusFromC) {
  facade(false);
  const std::string path = *TKSDKStoreReceipt::receiptPath();
  ASSERT_FALSE(FileSystem::createDirectories(path.substr(0, path.rfind('/'))));
  ASSERT_FALSE(FileSystem::writeFileAtomically(path, std::string_view("receipt bytes from the store")));
  trakelle_client* client = nullptr;
  ASSERT_EQ(trakelle_client_create(&client), TRAKELLE_OK);
  ASSERT_EQ(trakelle_configure(client, configuration().c_str()), TRAKELLE_OK);
  ASSERT_EQ(trakelle_start(client, nullptr, nullptr), TRAKELLE_OK);
  ASSERT_TRUE(waitForRequests(1));
  struct Case {
    const char* name;
    std::optional<SandboxAnswer> answer;  // nothing: the sandbox checks the receipt itself
    int httpStatus;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"confirmed", std::nullopt, 200, true},
      {"service failed", SandboxAnswer::withStatus(503, "busy"), 503, false},
  };
  for (const auto& c : cases) {
    if (c.answer) sandbox().scriptNext(SandboxEndpoint::ReceiptValidation, *c.answer);
    CPurchase purchase;
    ASSERT_EQ(trakelle_validate_and_log_in_app_purchase(client, "com.example.gems", "1.99", "USD", "1000000456",
                                                        R"({"bundle":"starter"})", CPurchase::record, &purchase),
              TRAKELLE_OK);
    for (int round = 0; round < 40 && !purchase.waitForOne(std::chrono::milliseconds(500)); ++round) advance(1);
    std::lock_guard guard(purchase.mutex);
    ASSERT_EQ(purchase.calls, 1) << c.name;
    EXPECT_EQ(purchase.httpStatus, c.httpStatus) << c.name;
    if (c.confirmed) {
      EXPECT_EQ(purchase.domain, "") << c.name << ": " << purchase.message;
      EXPECT_NE(purchase.resultJson.find("\"transaction_id\":\"1000000456\""), std::string::npos)
          << purchase.resultJson;
    } else {
      EXPECT_EQ(purchase.domain, "com.trakelle.sdk.purchasevalidation") << c.name;
      EXPECT_EQ(purchase.code, c.httpStatus) << c.name;
    }
  }
  const auto checked = requests(SandboxEndpoint::ReceiptValidation);
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_TRUE(checked[0].allChecksPassed()) << failedChecks(checked[0]);
  EXPECT_EQ(trakelle_client_release(client), TRAKELLE_OK);
}

}  // namespace
}  // namespace trakelle
