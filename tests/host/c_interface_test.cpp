/*
 * Checks which status the C entry points answer when they are called wrongly: null pointers,
 * broken UTF-8, unsuitable JSON, values out of range, released handles or the wrong thread. The
 * fixture creates the client, and tests that need a dev key and app id call configure() first. The
 * Entry tables give calls with different signatures one shape, a handle and a text, so that a loop
 * can put the same bad value through many of them. Where a refusal must change nothing, the test
 * reads the settings back from the shared TrakelleLib.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/time/Clock.h"
#include "support/TempDir.h"
#include "trakelle/TrakelleLib.h"
#include "trakelle/trakelle.h"

namespace trakelle {
namespace {

// 0xC3 announces a two-byte sequence whose second byte must lie between 0x80 and 0xBF; 0x28 is a
// plain "(".
constexpr const char* kBadUtf8 = "caf\xC3\x28";  // a lead byte followed by no continuation

// A client over a fresh container, with no network involved; the clock stands still so no
// delayed event ever leaves.
class CInterface : public ::testing::Test {
 protected:
  // The clock goes in before the client is created, so the client does not meet the real one.
  void SetUp() override {
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
    ASSERT_EQ(trakelle_client_create(&client_), TRAKELLE_OK);
  }
  // The shared client is asked for again here and may be absent, hence the test. The empty block
  // waits for work already on the serial queue, so that the reset does not happen under it; the
  // clock is restored last.
  void TearDown() override {
    trakelle_client_release(client_);
    if (auto lib = TrakelleLib::shared()) TKSDKFacadeAccess::state(*lib)->serial->sync([] {});
    TrakelleLib::resetSDK();
    Platform::setClock(previousClock_);
  }
  // Sets the two values without which requests answer NOT_CONFIGURED. Tests about that status
  // leave this call out or set the values one at a time.
  void configure() {
    ASSERT_EQ(trakelle_set_dev_key(client_, "Kx9dP3mQw7ZtB2"), TRAKELLE_OK);
    ASSERT_EQ(trakelle_set_app_id(client_, "id1234567"), TRAKELLE_OK);
  }

  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock_;
  trakelle_client* client_ = nullptr;
};

// A completion that does nothing, for calls that should be refused whatever completion they are
// given.
void ignoreCompletion(void*, const trakelle_result*) {}

// Every entry that takes a handle or a required pointer, called with the given client and
// text (which stands for whatever text argument the entry has).
struct Entry {
  const char* name;
  // The text may be ignored by entries that have none; those fill in their own arguments.
  std::function<trakelle_status(trakelle_client*, const char*)> call;
};

// Entries with a required text, called with the text under test in that place and acceptable
// values elsewhere, so the status can be put down to the text. An entry with two such texts
// appears twice, as log_ad_revenue does for its network and its currency.
std::vector<Entry> textEntries() {
  return {
      {"set_dev_key", [](trakelle_client* c, const char* t) { return trakelle_set_dev_key(c, t); }},
      {"set_app_id", [](trakelle_client* c, const char* t) { return trakelle_set_app_id(c, t); }},
      {"set_host", [](trakelle_client* c, const char* t) { return trakelle_set_host(c, t, nullptr); }},
      {"set_additional_data", [](trakelle_client* c, const char* t) { return trakelle_set_additional_data(c, t); }},
      {"configure", [](trakelle_client* c, const char* t) { return trakelle_configure(c, t); }},
      {"log_event name",
       [](trakelle_client* c, const char* t) { return trakelle_log_event(c, t, nullptr, nullptr, nullptr); }},
      {"handle_open_url", [](trakelle_client* c, const char* t) { return trakelle_handle_open_url(c, t, nullptr); }},
      {"handle_open_url_with_options",
       [](trakelle_client* c, const char* t) { return trakelle_handle_open_url_with_options(c, t, nullptr); }},
      {"continue_user_activity",
       [](trakelle_client* c, const char* t) { return trakelle_continue_user_activity(c, t, nullptr, nullptr); }},
      {"handle_push_notification",
       [](trakelle_client* c, const char* t) { return trakelle_handle_push_notification(c, t); }},
      {"append_parameters contains",
       [](trakelle_client* c, const char* t) { return trakelle_append_parameters_to_deep_linking_url(c, t, "{}"); }},
      {"append_parameters parameters",
       [](trakelle_client* c, const char* t) { return trakelle_append_parameters_to_deep_linking_url(c, "x", t); }},
      {"perform_on_app_attribution",
       [](trakelle_client* c, const char* t) { return trakelle_perform_on_app_attribution(c, t); }},
      {"validate_and_log_purchase",
       [](trakelle_client* c, const char* t) {
         return trakelle_validate_and_log_purchase(c, t, nullptr, nullptr, nullptr);
       }},
      {"log_ad_revenue network",
       [](trakelle_client* c, const char* t) { return trakelle_log_ad_revenue(c, t, 1, 0.5, "USD", nullptr); }},
      {"log_ad_revenue currency",
       [](trakelle_client* c, const char* t) { return trakelle_log_ad_revenue(c, "applovin", 1, 0.5, t, nullptr); }},
      {"track_ad_network_event",
       [](trakelle_client* c, const char* t) {
         return trakelle_track_ad_network_event(c, t, "DidTrackImpression", nullptr, nullptr);
       }},
      {"set_partner_data id", [](trakelle_client* c, const char* t) { return trakelle_set_partner_data(c, t, "{}"); }},
  };
}

// Entries whose text argument is a JSON array of strings.
std::vector<Entry> arrayEntries() {
  // Kept apart from the other text entries because these take an array: an object such as "{}" is
  // the wrong kind of JSON for them.
  return {
      {"add_push_notification_deep_link_path",
       [](trakelle_client* c, const char* t) { return trakelle_add_push_notification_deep_link_path(c, t); }},
      {"set_sharing_filter_for_partners",
       [](trakelle_client* c, const char* t) { return trakelle_set_sharing_filter_for_partners(c, t); }},
      {"set_user_emails", [](trakelle_client* c, const char* t) { return trakelle_set_user_emails(c, t, 0); }},
  };
}

// Joins the other two tables with the calls that have no required text. The result is meant for
// handles that must be refused: the calls include start and release, which would take effect on a
// live client.
std::vector<Entry> handleEntries() {
  auto entries = textEntries();
  const std::vector<Entry> more = {
      {"set_partner_data data",
       [](trakelle_client* c, const char*) { return trakelle_set_partner_data(c, "partner_1", "{}"); }},
      {"set_customer_user_id", [](trakelle_client* c, const char*) { return trakelle_set_customer_user_id(c, "u"); }},
      {"set_debug", [](trakelle_client* c, const char*) { return trakelle_set_debug(c, true); }},
      {"set_stopped", [](trakelle_client* c, const char*) { return trakelle_set_stopped(c, false); }},
      {"set_min_time", [](trakelle_client* c, const char*) { return trakelle_set_min_time_between_sessions(c, 3); }},
      {"start", [](trakelle_client* c, const char*) { return trakelle_start(c, ignoreCompletion, nullptr); }},
      {"get_uid",
       [](trakelle_client* c, const char*) {
         // Starts as NULL because the text is freed whatever the status, and a refused call may
         // leave the pointer as it was.
         char* uid = nullptr;
         const auto status = trakelle_get_uid(c, &uid);
         trakelle_string_free(uid);
         return status;
       }},
      {"flush", [](trakelle_client* c, const char*) { return trakelle_flush(c, 0); }},
      {"conversion delegate",
       [](trakelle_client* c, const char*) { return trakelle_set_conversion_data_delegate(c, nullptr, nullptr); }},
      {"deep link delegate",
       [](trakelle_client* c, const char*) { return trakelle_set_deep_link_delegate(c, nullptr, nullptr); }},
      {"app open delegate",
       [](trakelle_client* c, const char*) { return trakelle_set_app_open_attribution_delegate(c, nullptr, nullptr); }},
      {"get_conversion_data", [](trakelle_client* c, const char*) { return trakelle_get_conversion_data(c); }},
      {"in_app_purchase",
       [](trakelle_client* c, const char*) {
         return trakelle_validate_and_log_in_app_purchase(c, "p", "1", "EUR", "t", nullptr, nullptr, nullptr);
       }},
      {"ad_revenue_only_impressions",
       [](trakelle_client* c, const char*) { return trakelle_set_ad_revenue_only_impressions(c, true); }},
      {"ad_revenue_debug", [](trakelle_client* c, const char*) { return trakelle_set_ad_revenue_debug(c, false); }},
      {"disable_skadnetwork",
       [](trakelle_client* c, const char*) { return trakelle_set_disable_skadnetwork(c, false); }},
      {"get_disable_skadnetwork",
       [](trakelle_client* c, const char*) {
         bool out = false;
         return trakelle_get_disable_skadnetwork(c, &out);
       }},
      {"wait_for_att", [](trakelle_client* c, const char*) { return trakelle_wait_for_att_user_authorization(c, 1); }},
      {"ad_event_filter",
       [](trakelle_client* c, const char*) { return trakelle_set_ad_revenue_event_filter(c, nullptr, nullptr); }},
      {"get_ad_revenue_switches",
       [](trakelle_client* c, const char*) {
         bool out = false;
         const auto status = trakelle_get_ad_revenue_debug(c, &out);
         // Two getters share this entry: the second is asked if the first answered OK, otherwise
         // the first status is the result.
         return status != TRAKELLE_OK ? status : trakelle_get_ad_revenue_only_impressions(c, &out);
       }},
      {"continue_user_activity_taken",
       [](trakelle_client* c, const char*) {
         bool taken = false;
         return trakelle_continue_user_activity_taken(c, "NSUserActivityTypeBrowsingWeb", nullptr, nullptr, &taken);
       }},
      {"handle_open_url_with_annotation",
       [](trakelle_client* c, const char* t) {
         // Unlike most calls in this table, this one passes the text on, as the annotation.
         return trakelle_handle_open_url_with_annotation(c, "app://x", nullptr, t);
       }},
      {"getters",
       [](trakelle_client* c, const char*) {
         using Getter = trakelle_status (*)(trakelle_client*, char**);
         // The getters have one signature, so they can be listed as function pointers. The first
         // status other than OK ends the loop and becomes the entry's answer.
         for (Getter get : {trakelle_get_options, trakelle_get_additional_data, trakelle_get_sharing_filter,
                            trakelle_get_user_emails, trakelle_get_phone_number, trakelle_get_current_device_language,
                            trakelle_get_currency_code, trakelle_get_advertising_identifier}) {
           // Declared inside the loop so that each getter starts with NULL and no text is freed
           // twice.
           char* out = nullptr;
           const auto status = get(c, &out);
           trakelle_string_free(out);
           if (status != TRAKELLE_OK) return status;
         }
         char* host = nullptr;
         char* prefix = nullptr;
         const auto status = trakelle_get_host(c, &host, &prefix);
         // Both texts are freed before the status is returned, whether or not the call filled them
         // in.
         trakelle_string_free(host);
         trakelle_string_free(prefix);
         return status;
       }},
      {"tcf", [](trakelle_client* c, const char*) { return trakelle_enable_tcf_data_collection(c, false); }},
      {"consent", [](trakelle_client* c, const char*) { return trakelle_set_consent_data(c, false, false, false); }},
      {"sharing_all", [](trakelle_client* c, const char*) { return trakelle_set_sharing_filter_for_all_partners(c); }},
      {"register_uninstall",
       [](trakelle_client* c, const char*) {
         // Three bytes are a length within the accepted range, so the handle is what decides the
         // status.
         const std::uint8_t token[] = {1, 2, 3};
         return trakelle_register_uninstall(c, token, sizeof token);
       }},
      {"get_stopped",
       [](trakelle_client* c, const char*) {
         bool out = false;
         return trakelle_get_stopped(c, &out);
       }},
      {"get_customer_user_id",
       [](trakelle_client* c, const char*) {
         char* out = nullptr;
         const auto status = trakelle_get_customer_user_id(c, &out);
         trakelle_string_free(out);
         return status;
       }},
      {"set_phone_number", [](trakelle_client* c, const char*) { return trakelle_set_phone_number(c, nullptr); }},
      {"set_language", [](trakelle_client* c, const char*) { return trakelle_set_current_device_language(c, "en"); }},
      {"get_install_date",
       [](trakelle_client* c, const char*) {
         double out = 0;
         return trakelle_get_install_date(c, &out);
       }},
      {"get_original_uid",
       [](trakelle_client* c, const char*) {
         char* out = nullptr;
         const auto status = trakelle_get_original_uid(c, &out);
         trakelle_string_free(out);
         return status;
       }},
      {"log_location", [](trakelle_client* c, const char*) { return trakelle_log_location(c, 2.35, 48.85); }},
      {"set_plugin_info",
       [](trakelle_client* c, const char*) { return trakelle_set_plugin_info(c, 1, "1.0", nullptr); }},
      {"release", [](trakelle_client* c, const char*) { return trakelle_client_release(c); }},
  };
  entries.insert(entries.end(), more.begin(), more.end());
  // The array entries come last, after the release entry; the order has no effect as long as the
  // handle is already refused.
  for (const auto& entry : arrayEntries()) entries.push_back(entry);
  return entries;
}

// Goes through the pointers in turn: the handle, the required texts, the places for results. It
// then checks the opposite case, the arguments where NULL is a permitted value.
TEST_F(CInterface, NullPointersAreRefused) {
  for (const auto& entry : handleEntries()) {
    SCOPED_TRACE(entry.name);
    // For the array entries "{}" is the wrong kind of JSON, and the client is not configured
    // either. The expected status therefore also shows that the handle is checked before both of
    // these.
    EXPECT_EQ(entry.call(nullptr, "{}"), TRAKELLE_ERROR_NULL_ARGUMENT);
  }
  for (const auto& entry : textEntries()) {
    SCOPED_TRACE(entry.name);
    // The client has no dev key yet, so for requests such as log_event this shows that a missing
    // text is reported before the missing configuration.
    EXPECT_EQ(entry.call(client_, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  }
  for (const auto& entry : arrayEntries()) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.call(client_, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  }
  EXPECT_EQ(trakelle_client_create(nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(trakelle_get_uid(client_, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  // The length 32 is within the limits, which leaves the null pointer as the reason for the
  // refusal.
  EXPECT_EQ(trakelle_register_uninstall(client_, nullptr, 32), TRAKELLE_ERROR_NULL_ARGUMENT);
  // The getters in one list share a signature, which lets the loop call them through a pointer.
  for (const auto& out : {trakelle_get_stopped, trakelle_get_disable_skadnetwork}) {
    EXPECT_EQ(out(client_, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  }
  for (const auto& out : {trakelle_get_customer_user_id, trakelle_get_original_uid}) {
    EXPECT_EQ(out(client_, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  }
  EXPECT_EQ(trakelle_get_install_date(client_, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  // Where NULL means "none", it is accepted.
  EXPECT_EQ(trakelle_handle_open_url(client_, "app://x", nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_continue_user_activity(client_, "NSUserActivityTypeBrowsingWeb", nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_set_current_device_language(client_, nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_sdk_version(nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  // Where NULL means "nothing", it is accepted.
  EXPECT_EQ(trakelle_set_customer_user_id(client_, nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_set_partner_data(client_, "partner_1", nullptr), TRAKELLE_OK);
  // These calls take no handle. NULL for both settings, for the sink or for the count is accepted.
  EXPECT_EQ(trakelle_set_host_settings(nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_set_log_sink(nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_pump_main_queue(nullptr), TRAKELLE_OK);
}

// Every text place tried here has to report the encoding, and the settings made by configure()
// must be intact afterwards.
TEST_F(CInterface, InvalidUtf8IsRefusedAndChangesNothing) {
  configure();
  for (const auto& entry : textEntries()) {
    SCOPED_TRACE(entry.name);
    // The text is not JSON either, so for entries such as configure this also shows that the
    // encoding is checked before the JSON.
    EXPECT_EQ(entry.call(client_, kBadUtf8), TRAKELLE_ERROR_INVALID_UTF8);
  }
  for (const auto& entry : arrayEntries()) {
    SCOPED_TRACE(entry.name);
    // The bad bytes are wrapped in an otherwise proper array of strings, so that the encoding is
    // the one thing wrong.
    EXPECT_EQ(entry.call(client_, (std::string("[\"") + kBadUtf8 + "\"]").c_str()), TRAKELLE_ERROR_INVALID_UTF8);
  }
  EXPECT_EQ(trakelle_set_customer_user_id(client_, kBadUtf8), TRAKELLE_ERROR_INVALID_UTF8);
  EXPECT_EQ(trakelle_set_phone_number(client_, kBadUtf8), TRAKELLE_ERROR_INVALID_UTF8);
  EXPECT_EQ(trakelle_set_partner_data(client_, "partner_1", (std::string("{\"k\":\"") + kBadUtf8 + "\"}").c_str()),
            TRAKELLE_ERROR_INVALID_UTF8);
  // The second text, which may be NULL, is checked like the first when it is given.
  EXPECT_EQ(trakelle_handle_open_url(client_, "app://x", kBadUtf8), TRAKELLE_ERROR_INVALID_UTF8);
  EXPECT_EQ(trakelle_validate_and_log_in_app_purchase(client_, kBadUtf8, "1", "EUR", "t", nullptr, nullptr, nullptr),
            TRAKELLE_ERROR_INVALID_UTF8);
  EXPECT_EQ(trakelle_log_event(client_, "level", "{\"k\":\"caf\xC3\x28\"}", nullptr, nullptr),
            TRAKELLE_ERROR_INVALID_UTF8);
  EXPECT_EQ(trakelle_set_host_settings(kBadUtf8, nullptr), TRAKELLE_ERROR_INVALID_UTF8);
  auto lib = TrakelleLib::shared();
  // Both set_dev_key and configure were called with bad text above, and the key from the start of
  // the test is still in place.
  EXPECT_EQ(lib->trakelleDevKey(), "Kx9dP3mQw7ZtB2");
  EXPECT_EQ(lib->appleAppID(), "1234567");
  EXPECT_FALSE(lib->customerUserID());
}

TEST_F(CInterface, InvalidJsonIsRefused) {
  configure();
  // The list mixes broken text with complete JSON that is not an object, such as 42 and null. The
  // last one is a good object with something after it, which is refused as well.
  for (const char* json : {"", "{", "{\"a\":}", "[1,2]", "\"text\"", "42", "null", "{\"a\":1} trailing"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(trakelle_log_event(client_, "level", json, nullptr, nullptr), TRAKELLE_ERROR_INVALID_JSON);
    EXPECT_EQ(trakelle_set_additional_data(client_, json), TRAKELLE_ERROR_INVALID_JSON);
    EXPECT_EQ(trakelle_configure(client_, json), TRAKELLE_ERROR_INVALID_JSON);
  }
  // Nesting deep enough to exhaust a recursive parser's stack is refused, not followed.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets are balanced, 100000 opening and 100000 closing, so the depth is what causes the
  // refusal and not a missing bracket.
  EXPECT_EQ(trakelle_log_event(client_, "level", deep.c_str(), nullptr, nullptr), TRAKELLE_ERROR_INVALID_JSON);
}

// First shows that a good object sets each of its values, then that an object with one bad value
// sets none of them.
TEST_F(CInterface, ConfigureAppliesAllOrNothing) {
  ASSERT_EQ(trakelle_configure(client_, R"({"devKey":"Kx9dP3mQw7ZtB2","appleAppID":"id42","isDebug":true,)"
                                        R"("minTimeBetweenSessions":9,"customerUserID":"player-1",)"
                                        R"("additionalData":{"tier":"gold"},"waypathCustomDomains":["go.example"]})"),
            TRAKELLE_OK);
  auto lib = TrakelleLib::shared();
  EXPECT_EQ(lib->trakelleDevKey(), "Kx9dP3mQw7ZtB2");
  // The "id" prefix is removed on the way in: "id42" is kept as "42".
  EXPECT_EQ(lib->appleAppID(), "42");
  EXPECT_TRUE(lib->isDebug());
  EXPECT_EQ(lib->minTimeBetweenSessions(), 9u);
  EXPECT_EQ(lib->customerUserID(), "player-1");
  EXPECT_EQ(lib->customData(), Value(Value::Dictionary{{"tier", "gold"}}));
  EXPECT_EQ(lib->waypathCustomDomains(), std::vector<std::string>{"go.example"});

  // Each text begins with a good devKey followed by one fault: a text for a boolean, an unknown
  // key, a negative number, a number among strings. Applying values one by one would change the
  // key before the fault was met.
  for (const char* json : {R"({"devKey":"Other-key-0001","isDebug":"yes"})", R"({"devKey":"Other-key-0001","bogus":1})",
                           R"({"devKey":"Other-key-0001","minTimeBetweenSessions":-1})",
                           R"({"devKey":"Other-key-0001","waypathCustomDomains":["a",2]})"}) {
    SCOPED_TRACE(json);
    // The texts are valid JSON objects, so the status names the argument and not the JSON.
    EXPECT_EQ(trakelle_configure(client_, json), TRAKELLE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(lib->trakelleDevKey(), "Kx9dP3mQw7ZtB2");
  }
}

// Adds the configuration step by step: with nothing set, and then with the dev key alone, requests
// are refused; once the app id is there too, the event is accepted.
TEST_F(CInterface, RequestsBeforeConfigurationAreRefused) {
  EXPECT_EQ(trakelle_start(client_, ignoreCompletion, nullptr), TRAKELLE_ERROR_NOT_CONFIGURED);
  EXPECT_EQ(trakelle_log_event(client_, "level", "{}", nullptr, nullptr), TRAKELLE_ERROR_NOT_CONFIGURED);
  ASSERT_EQ(trakelle_set_dev_key(client_, "Kx9dP3mQw7ZtB2"), TRAKELLE_OK);
  EXPECT_EQ(trakelle_start(client_, nullptr, nullptr), TRAKELLE_ERROR_NOT_CONFIGURED);
  // The app id is also accepted without the "id" prefix.
  ASSERT_EQ(trakelle_set_app_id(client_, "1234567"), TRAKELLE_OK);
  EXPECT_EQ(trakelle_log_event(client_, "level", nullptr, nullptr, nullptr), TRAKELLE_OK);
  // The event waits its 0.4 seconds on the stopped clock: a flush without time fails.
  EXPECT_EQ(trakelle_flush(client_, 0), TRAKELLE_ERROR_TIMEOUT);
  // A negative timeout is refused as an argument, although the event is still waiting and a
  // timeout of 0 answers TIMEOUT.
  EXPECT_EQ(trakelle_flush(client_, -1), TRAKELLE_ERROR_INVALID_ARGUMENT);
}

// Uses a second handle, so that client_ keeps the shared client in use while the released one is
// tried.
TEST_F(CInterface, ReleasedHandleAnswersReleased) {
  trakelle_client* second = nullptr;
  ASSERT_EQ(trakelle_client_create(&second), TRAKELLE_OK);
  ASSERT_EQ(trakelle_client_release(second), TRAKELLE_OK);
  for (const auto& entry : handleEntries()) {
    SCOPED_TRACE(entry.name);
    // The client is not configured and "{}" does not suit the array entries, yet RELEASED is the
    // answer, so the handle is judged first. The table includes release itself: releasing twice
    // gives this status as well.
    EXPECT_EQ(entry.call(second, "{}"), TRAKELLE_ERROR_RELEASED);
  }
  // A pointer that never was a handle is no handle either.
  int notAHandle = 0;
  // An address that was not handed out by the library gets the same answer as a released handle.
  EXPECT_EQ(trakelle_set_debug(reinterpret_cast<trakelle_client*>(&notAHandle), true), TRAKELLE_ERROR_RELEASED);
  // The other handle still works: the client lives on.
  EXPECT_EQ(trakelle_set_debug(client_, false), TRAKELLE_OK);
}

// Tries values that have the right type but lie outside what the call accepts. The arguments
// around them are acceptable, so that one value at a time is in question.
TEST_F(CInterface, OutOfRangeEnumsAreRefused) {
  EXPECT_EQ(trakelle_post_lifecycle(99), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_set_main_queue_mode(-1), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_set_host_settings(nullptr, "localhost:8443"), TRAKELLE_ERROR_INVALID_ARGUMENT);
  // An unknown status still gets a name, so a caller can print the result without checking for
  // NULL.
  EXPECT_STREQ(trakelle_status_name(1234), "TRAKELLE_UNKNOWN_STATUS");
  // Needed here because the calls below include requests, which would answer NOT_CONFIGURED before
  // their arguments could be judged.
  configure();
  const double nan = std::nan("");
  const double inf = INFINITY;
  for (int network : {0, -1, 14, 1000}) {
    SCOPED_TRACE(network);
    EXPECT_EQ(trakelle_log_ad_revenue(client_, "applovin", network, 0.5, "USD", nullptr),
              TRAKELLE_ERROR_INVALID_ARGUMENT);
  }
  // Infinity passes a plain lower-bound check, and NaN compares false with every number, so these
  // need a test of their own.
  for (double revenue : {nan, inf, -inf}) {
    EXPECT_EQ(trakelle_log_ad_revenue(client_, "applovin", 3, revenue, "USD", nullptr),
              TRAKELLE_ERROR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(trakelle_log_ad_revenue(client_, "", 3, 0.5, "USD", nullptr), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_log_ad_revenue(client_, "applovin", 3, 0.5, "", nullptr), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_track_ad_network_event(client_, "", "DidTrackImpression", nullptr, nullptr),
            TRAKELLE_ERROR_INVALID_ARGUMENT);
  for (double timeout : {nan, inf, -1.0}) {
    EXPECT_EQ(trakelle_wait_for_att_user_authorization(client_, timeout), TRAKELLE_ERROR_INVALID_ARGUMENT);
  }
  // The modes in use are 0 and 1, which makes -1 and 2 the nearest values on either side.
  for (int crypt : {-1, 2, 99}) {
    EXPECT_EQ(trakelle_set_user_emails(client_, R"(["a@example.com"])", crypt), TRAKELLE_ERROR_INVALID_ARGUMENT);
  }
  // The buffer is larger than the longest length passed, so the pointer is good for 1025 bytes and
  // the length alone is refused.
  const std::vector<std::uint8_t> token(2048, 7);
  EXPECT_EQ(trakelle_register_uninstall(client_, token.data(), 0), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_register_uninstall(client_, token.data(), 1025), TRAKELLE_ERROR_INVALID_ARGUMENT);
  // An empty array is valid JSON, so this is reported as a bad argument. For the sharing filter
  // the same text is accepted and clears the filter.
  EXPECT_EQ(trakelle_add_push_notification_deep_link_path(client_, "[]"), TRAKELLE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(trakelle_set_partner_data(client_, "", "{}"), TRAKELLE_ERROR_INVALID_ARGUMENT);
  // The order is longitude, then latitude. 181 lies just beyond 180 degrees and -90.5 just beyond
  // -90; the other two pairs have one coordinate that is not a finite number.
  for (const auto& [longitude, latitude] :
       {std::pair{181.0, 0.0}, std::pair{0.0, -90.5}, std::pair{nan, 0.0}, std::pair{0.0, inf}}) {
    EXPECT_EQ(trakelle_log_location(client_, longitude, latitude), TRAKELLE_ERROR_INVALID_ARGUMENT);
  }
  for (int plugin : {-1, 16, 99}) {
    EXPECT_EQ(trakelle_set_plugin_info(client_, plugin, "1.0", nullptr), TRAKELLE_ERROR_INVALID_ARGUMENT);
  }
  // The purchase details take their four texts and nothing else.
  for (const char* details : {R"({"productId":1})", R"({"productID":"p"})", R"({"price":4.99})"}) {
    SCOPED_TRACE(details);
    EXPECT_EQ(trakelle_validate_and_log_purchase(client_, details, nullptr, nullptr, nullptr),
              TRAKELLE_ERROR_INVALID_ARGUMENT);
  }
}

// JSON of the wrong kind (an object where an array is asked for, a number among strings)
// is refused as JSON, and the setting keeps what it had.
TEST_F(CInterface, JsonOfTheWrongKindIsRefused) {
  configure();
  // Gives the filter a known value first, so that the check after the loop can tell whether a
  // refused call changed it.
  ASSERT_EQ(trakelle_set_sharing_filter_for_partners(client_, R"(["partner_1"])"), TRAKELLE_OK);
  for (const auto& entry : arrayEntries()) {
    // Besides broken text and other kinds of JSON, the list has arrays that fail on one element: a
    // number after a good string, a null, an array inside the array. "[]" is left out because it
    // is a proper array of strings.
    for (const char* json : {"", "[", "{}", R"({"a":"b"})", R"(["a",2])", R"([null])", "\"a\"", "[[\"a\"]]"}) {
      SCOPED_TRACE(std::string(entry.name) + " " + json);
      EXPECT_EQ(entry.call(client_, json), TRAKELLE_ERROR_INVALID_JSON);
    }
  }
  EXPECT_EQ(TrakelleLib::shared()->sharingFilter(), std::vector<std::string>{"partner_1"});
  // Here an object is expected, so "[]" is refused although the sharing filter would accept it.
  for (const char* json : {"[]", "[1]", "\"x\"", "{"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(trakelle_handle_push_notification(client_, json), TRAKELLE_ERROR_INVALID_JSON);
    EXPECT_EQ(trakelle_handle_open_url_with_options(client_, "app://x", json), TRAKELLE_ERROR_INVALID_JSON);
    EXPECT_EQ(trakelle_set_partner_data(client_, "partner_1", json), TRAKELLE_ERROR_INVALID_JSON);
    EXPECT_EQ(trakelle_log_ad_revenue(client_, "applovin", 3, 0.5, "USD", json), TRAKELLE_ERROR_INVALID_JSON);
    EXPECT_EQ(trakelle_validate_and_log_purchase(client_, json, nullptr, nullptr, nullptr),
              TRAKELLE_ERROR_INVALID_JSON);
    EXPECT_EQ(trakelle_set_plugin_info(client_, 1, "1.0", json), TRAKELLE_ERROR_INVALID_JSON);
  }
  // The object itself is fine, but its value is the number 1 and not a text. This entry reports
  // that as a JSON error, where configure reports a value of the wrong kind as a bad argument.
  EXPECT_EQ(trakelle_append_parameters_to_deep_linking_url(client_, "go.example", R"({"a":1})"),
            TRAKELLE_ERROR_INVALID_JSON);
}

TEST_F(CInterface, OnlyTheMainThreadPumps) {
  ASSERT_EQ(trakelle_pump_main_queue(nullptr), TRAKELLE_OK);  // this thread is now the main thread
  std::atomic<int> ran{0};
  // The block refers to a local counter, so it has to run before the test ends; the second pump on
  // this thread takes care of that.
  DispatchQueue::main()->async([&] { ran.fetch_add(1); });
  trakelle_status fromOther = TRAKELLE_OK;
  // The status is written by the other thread and read after the join, so the two do not overlap.
  std::thread([&] { fromOther = trakelle_pump_main_queue(nullptr); }).join();
  EXPECT_EQ(fromOther, TRAKELLE_ERROR_WRONG_THREAD);
  // A refused pump must leave the block in the queue and not run it on the wrong thread.
  EXPECT_EQ(ran.load(), 0);
  size_t count = 0;
  ASSERT_EQ(trakelle_pump_main_queue(&count), TRAKELLE_OK);
  // One block was queued and the refused pump did not take it, so the count is 1.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(ran.load(), 1);
}

// Handles made, used and released on several threads at once, some released while others
// use them: every call answers a status, and only one of those that fit.
TEST_F(CInterface, ConcurrentCallsAnswerStatuses) {
  configure();
  // Four handles are shared by the threads, in addition to the one each thread makes for itself in
  // every round.
  std::vector<trakelle_client*> shared(4, nullptr);
  for (auto& handle : shared) ASSERT_EQ(trakelle_client_create(&handle), TRAKELLE_OK);
  // NOT_CONFIGURED is left out on purpose: the client was configured before the threads start, and
  // a refused dev key does not remove the one that is set. NULL_ARGUMENT would mean that creating
  // a handle had failed.
  const std::set<trakelle_status> allowed = {TRAKELLE_OK, TRAKELLE_ERROR_RELEASED, TRAKELLE_ERROR_INVALID_UTF8,
                                             TRAKELLE_ERROR_INVALID_JSON, TRAKELLE_ERROR_TIMEOUT};
  std::atomic<int> unexpected{0};
  // Counts statuses outside the set, so the threads share one atomic number and the test judges it
  // once at the end.
  auto check = [&](trakelle_status status) {
    if (!allowed.count(status)) unexpected.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Six threads with 40 rounds each create and release 240 handles of their own.
      for (int i = 0; i < 40; ++i) {
        trakelle_client* own = nullptr;
        check(trakelle_client_create(&own));
        // The threads go round the same four handles in the same order, so they often meet on one:
        // round 21 uses 21 % 4 = 1.
        trakelle_client* other = shared[static_cast<std::size_t>(i) % shared.size()];
        check(trakelle_set_customer_user_id(other, "player"));
        // Every third round sends an unfinished object, which brings in INVALID_JSON; with i from
        // 0 to 39 that makes 14 rounds per thread.
        check(trakelle_log_event(own, "level", i % 3 ? "{\"n\":1}" : "{", nullptr, nullptr));
        // Every fifth round sends the bad text, 8 of the 40. On a shared handle that has been
        // released the answer may be RELEASED instead, and both are allowed.
        check(trakelle_set_dev_key(other, i % 5 ? "Kx9dP3mQw7ZtB2" : kBadUtf8));
        // With a timeout of 0 on the standing clock the events still wait, so TIMEOUT is an
        // expected answer here.
        check(trakelle_flush(other, 0));
        check(trakelle_client_release(own));
        // One thread releases the shared handles halfway, and one time is enough. The others may
        // be in the middle of using them; from round 21 on, this thread finds them released as
        // well. The handle in client_ is not among them, so the shared client stays in use.
        if (t == 0 && i == 20) {
          for (auto* handle : shared) check(trakelle_client_release(handle));
        }
      }
    });
  }
  // The threads refer to locals of this test, so they must be finished before the count is read
  // and the locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace trakelle
