// What the C interface's entries for links, purchases, privacy and identity do to the
// client, and when their callbacks arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "request/TKSDKPluginInfo.h"
#include "platform/base/Platform.h"
#include "platform/data/Json.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/time/Clock.h"
#include "support/TempDir.h"
#include "trakelle/TKSDKError.h"
#include "trakelle/TrakelleAdRevenue.h"
#include "trakelle/TrakelleDelegates.h"
#include "trakelle/TrakelleLib.h"
#include "trakelle/trakelle.h"

namespace trakelle {
namespace {

// Gives a test a client handle over its own temporary container and a clock that the test
// controls. The container is a member, so it exists before SetUp runs and is removed after
// TearDown has finished with the client.
class CFeatures : public ::testing::Test {
 protected:
  // The clock is replaced before the client is created, so that nothing the client does at
  // creation reads the real time.
  void SetUp() override {
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
    ASSERT_EQ(trakelle_client_create(&client_), TRAKELLE_OK);
    lib_ = TrakelleLib::shared();
  }
  // The order matters: settle() goes through lib_, so it must run before lib_ is dropped, and the
  // SDK is reset before the earlier clock returns. A test that releases client_ itself has to
  // leave another live handle in its place.
  void TearDown() override {
    trakelle_client_release(client_);
    settle();
    lib_.reset();
    TrakelleLib::resetSDK();
    Platform::setClock(previousClock_);
  }
  // Sets the two values that requests need before they are accepted. The app id is given with its
  // "id" prefix and reads back without it, as 1234567.
  void configure() {
    ASSERT_EQ(trakelle_set_dev_key(client_, "Kx9dP3mQw7ZtB2"), TRAKELLE_OK);
    ASSERT_EQ(trakelle_set_app_id(client_, "id1234567"), TRAKELLE_OK);
  }
  // What the serial queue holds, then what it posted to the main queue, run here.
  void settle() {
    // An empty block run with sync returns once the work queued before it on the serial queue is
    // done; the pump then runs what that work posted to the main queue. Several rounds are needed
    // because a main-queue callback can itself queue more serial work.
    for (int round = 0; round < 3; ++round) {
      TKSDKFacadeAccess::state(*lib_)->serial->sync([] {});
      trakelle_pump_main_queue(nullptr);
    }
  }

  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock_;
  trakelle_client* client_ = nullptr;
  // The shared client behind the C handle, used to compare what the C calls did with what the C++
  // side holds.
  std::shared_ptr<TrakelleLib> lib_;
};

// Takes ownership of a text returned by a getter: copies it, then frees it. NULL becomes "(null)",
// so an unset value can be told from an empty text in a comparison.
std::string taken(char* text) {
  std::string out = text ? text : "(null)";
  trakelle_string_free(text);
  return out;
}

// Sets values through C and reads them back through C or through the facade, so an entry wired to
// the wrong setting would show.
TEST_F(CFeatures, SettersAndGettersMeetTheFacade) {
  char* text = nullptr;
  ASSERT_EQ(trakelle_get_customer_user_id(client_, &text), TRAKELLE_OK);
  EXPECT_EQ(taken(text), "(null)");
  ASSERT_EQ(trakelle_set_customer_user_id(client_, "player-7"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_get_customer_user_id(client_, &text), TRAKELLE_OK);
  EXPECT_EQ(taken(text), "player-7");

  bool flag = true;
  ASSERT_EQ(trakelle_set_stopped(client_, true), TRAKELLE_OK);
  ASSERT_EQ(trakelle_get_stopped(client_, &flag), TRAKELLE_OK);
  EXPECT_TRUE(flag);
  ASSERT_EQ(trakelle_set_stopped(client_, false), TRAKELLE_OK);
  ASSERT_EQ(trakelle_get_stopped(client_, &flag), TRAKELLE_OK);
  EXPECT_FALSE(flag);

  ASSERT_EQ(trakelle_set_disable_skadnetwork(client_, true), TRAKELLE_OK);
  ASSERT_EQ(trakelle_get_disable_skadnetwork(client_, &flag), TRAKELLE_OK);
  EXPECT_TRUE(flag);
  EXPECT_TRUE(lib_->disableSKAdNetwork());

  // An entry that is not a usable partner name is dropped without failing the call: of the two
  // names here, "partner_1" remains.
  ASSERT_EQ(trakelle_set_sharing_filter_for_partners(client_, R"(["partner_1","not a partner!"])"), TRAKELLE_OK);
  EXPECT_EQ(lib_->sharingFilter(), std::vector<std::string>{"partner_1"});
  ASSERT_EQ(trakelle_set_sharing_filter_for_all_partners(client_), TRAKELLE_OK);
  EXPECT_EQ(lib_->sharingFilter(), std::vector<std::string>{"all"});
  // An empty array removes the filter altogether; the facade then holds no value rather than an
  // empty list.
  ASSERT_EQ(trakelle_set_sharing_filter_for_partners(client_, "[]"), TRAKELLE_OK);
  EXPECT_FALSE(lib_->sharingFilter());

  // The last argument selects the form kept: with 1 the result carries the key sha256_el_arr, with
  // 0 the address stays readable in it.
  ASSERT_EQ(trakelle_set_user_emails(client_, R"(["a@example.com"])", 1), TRAKELLE_OK);
  EXPECT_NE(lib_->userEmails().value_or("").find("sha256_el_arr"), std::string::npos);
  ASSERT_EQ(trakelle_set_user_emails(client_, R"(["a@example.com"])", 0), TRAKELLE_OK);
  EXPECT_NE(lib_->userEmails().value_or("").find("a@example.com"), std::string::npos);

  ASSERT_EQ(trakelle_set_phone_number(client_, "+15551234567"), TRAKELLE_OK);
  EXPECT_TRUE(lib_->phoneNumber());
  ASSERT_EQ(trakelle_set_phone_number(client_, nullptr), TRAKELLE_OK);
  EXPECT_FALSE(lib_->phoneNumber());

  ASSERT_EQ(trakelle_set_current_device_language(client_, "de"), TRAKELLE_OK);
  // The language is set on the serial queue, so reading it without settling first could still give
  // the old value.
  settle();
  EXPECT_EQ(lib_->currentDeviceLanguage(), "de");

  // The plugin is passed as a number and kept as a name: 1 becomes "ios_unity".
  ASSERT_EQ(trakelle_set_plugin_info(client_, 1, "2.1.0", R"({"engine":"2022.3"})"), TRAKELLE_OK);
  const auto plugin = TKSDKFacadeAccess::state(*lib_)->snapshot().pluginInfo;
  EXPECT_EQ(plugin.plugin(), "ios_unity");
  EXPECT_EQ(plugin.version(), "2.1.0");
  EXPECT_EQ(plugin.additionalParams(), Value(Value::Dictionary{{"engine", "2022.3"}}));

  // Starts at -1 so that a getter which answers OK without writing its result does not go
  // unnoticed.
  double installed = -1;
  ASSERT_EQ(trakelle_get_install_date(client_, &installed), TRAKELLE_OK);
  EXPECT_EQ(installed, lib_->installDate());
  ASSERT_EQ(trakelle_get_original_uid(client_, &text), TRAKELLE_OK);
  EXPECT_EQ(taken(text), lib_->getOriginalTrakelleId());
}

// The facade holds one delegate; registering only the app-open callback must not make the
// client ask for conversion data, and each kind leaves when its last registration does.
struct Heard {
  std::vector<std::string> attribution;
  std::vector<std::string> errors;
  // Counts calls of the conversion callback, whether they bring data or an error.
  int conversion = 0;
};

// The text and the error are looked at separately, since either pointer may be NULL. Both are
// copied, so the test does not depend on them after the callback returns.
void onAppOpen(void* data, const char* json, const char* error) {
  auto* heard = static_cast<Heard*>(data);
  if (json) heard->attribution.emplace_back(json);
  if (error) heard->errors.emplace_back(error);
}

void onConversion(void* data, const char*, const char*) { ++static_cast<Heard*>(data)->conversion; }

// Follows the one facade delegate through its changes: app-open alone, then both kinds, then
// conversion alone, then none. The callbacks write into a local Heard, which the registrations
// point to.
TEST_F(CFeatures, AppOpenAttributionDelegateSharesTheFacadesDelegate) {
  Heard heard;
  ASSERT_EQ(trakelle_set_app_open_attribution_delegate(client_, onAppOpen, &heard), TRAKELLE_OK);
  auto delegate = lib_->delegate();
  ASSERT_TRUE(delegate);
  EXPECT_FALSE(delegate->onConversionDataSuccess);
  ASSERT_TRUE(delegate->onAppOpenAttribution);
  // Calling the delegate's handlers by hand runs the C callback inside the call, which is why the
  // counts are checked without settling.
  delegate->onAppOpenAttribution(Value(Value::Dictionary{{"link", "app://open?x=1"}}));
  delegate->onAppOpenAttributionFailure(
      TKSDKError::errorWithDomain(TKSDKError::kPurchaseValidationDomain, std::string("no link")));
  ASSERT_EQ(heard.attribution.size(), 1u);
  EXPECT_NE(heard.attribution[0].find("app://open?x=1"), std::string::npos);
  ASSERT_EQ(heard.errors.size(), 1u);

  // A real link, resolved by the client from a worker: it arrives through the main queue,
  // on the thread that pumps it, not inside the call.
  configure();
  // The join makes the worker's call complete before the count is checked. A callback made inside
  // that call would already have raised the count from 1 to 2.
  std::thread([&] {
    EXPECT_EQ(trakelle_perform_on_app_attribution(client_, "mygame://open?x=2"), TRAKELLE_OK);
  }).join();
  EXPECT_EQ(heard.attribution.size(), 1u);
  settle();
  ASSERT_EQ(heard.attribution.size(), 2u);
  EXPECT_NE(heard.attribution[1].find("mygame://open?x=2"), std::string::npos) << heard.attribution[1];

  ASSERT_EQ(trakelle_set_conversion_data_delegate(client_, onConversion, &heard), TRAKELLE_OK);
  // The delegate is read from the facade again after a registration changes, because the pointer
  // taken earlier need not show the new set of handlers.
  delegate = lib_->delegate();
  ASSERT_TRUE(delegate);
  EXPECT_TRUE(delegate->onConversionDataSuccess);
  EXPECT_TRUE(delegate->onAppOpenAttribution);

  // Removing one kind must leave the other in place: conversion stays while app-open goes.
  ASSERT_EQ(trakelle_set_app_open_attribution_delegate(client_, nullptr, nullptr), TRAKELLE_OK);
  delegate = lib_->delegate();
  ASSERT_TRUE(delegate);
  EXPECT_TRUE(delegate->onConversionDataSuccess);
  EXPECT_FALSE(delegate->onAppOpenAttribution);
  // With the last registration gone, the facade must hold no delegate at all, not one with empty
  // handlers.
  ASSERT_EQ(trakelle_set_conversion_data_delegate(client_, nullptr, nullptr), TRAKELLE_OK);
  EXPECT_FALSE(lib_->delegate());

  // A delegate the facade still holds after a release calls nobody.
  ASSERT_EQ(trakelle_set_app_open_attribution_delegate(client_, onAppOpen, &heard), TRAKELLE_OK);
  // This shared pointer keeps the delegate alive past the release, so its handler can still be
  // called. The count has to stay at 2.
  const auto kept = lib_->delegate();
  ASSERT_EQ(trakelle_client_release(client_), TRAKELLE_OK);
  kept->onAppOpenAttribution(Value(Value::Dictionary{{"link", "late"}}));
  EXPECT_EQ(heard.attribution.size(), 2u);
  EXPECT_FALSE(lib_->delegate());
  // A new handle replaces the released one, so that TearDown has a live one to release.
  ASSERT_EQ(trakelle_client_create(&client_), TRAKELLE_OK);
}

struct Results {
  // Atomic because a completion may run on the serial queue's thread while the test reads the
  // count on its own.
  std::atomic<int> calls{0};
  std::string domain;
  std::string resultJson;
  std::thread::id thread;
};

// Counts every answer but keeps the details of the first, so a second answer shows in calls
// without overwriting what is checked. Missing texts are kept as empty strings.
void record(void* data, const trakelle_result* result) {
  auto* r = static_cast<Results*>(data);
  if (r->calls.fetch_add(1) == 0) {
    r->domain = result->error_domain ? result->error_domain : "";
    r->resultJson = result->result_json ? result->result_json : "";
    r->thread = std::this_thread::get_id();
  }
}

// Checks the two purchase forms side by side. They differ in where the answer comes: the main
// queue for the in-app form, the serial queue for the one-request form.
TEST_F(CFeatures, PurchaseRefusalsAnswerOnceThroughTheCompletion) {
  configure();
  // Without a transaction id the client refuses it: on the main queue, once. Asked for
  // from a worker, so an answer made inside the call, on the caller's thread, would show.
  Results inApp;
  std::thread worker([&] {
    EXPECT_EQ(
        trakelle_validate_and_log_in_app_purchase(client_, "gems_100", "4.99", "EUR", nullptr, nullptr, record, &inApp),
        TRAKELLE_OK);
  });
  worker.join();
  settle();
  // The first settle should bring the answer; the second gives a duplicate time to arrive, so that
  // a count of 1 really means once.
  settle();
  EXPECT_EQ(inApp.calls.load(), 1);
  EXPECT_EQ(inApp.domain, "com.trakelle.sdk.purchasevalidation");
  // settle() pumps the main queue on the test's thread, so an answer from that queue carries this
  // thread's id and not the worker's.
  EXPECT_EQ(inApp.thread, std::this_thread::get_id());

  // The one-request form answers on the serial queue, with its status in the result.
  Results oneRequest;
  ASSERT_EQ(trakelle_validate_and_log_purchase(client_, R"({"productId":"gems_100","currency":"EUR"})", nullptr, record,
                                               &oneRequest),
            TRAKELLE_OK);
  // The sync inside settle() waits for the serial queue, so the strings written there by record()
  // can be read afterwards.
  settle();
  EXPECT_EQ(oneRequest.calls.load(), 1);
  EXPECT_NE(oneRequest.resultJson.find("\"status\":1"), std::string::npos) << oneRequest.resultJson;
  EXPECT_FALSE(oneRequest.domain.empty());
}

// The in-app completion comes on the main queue, where a flush would pump the queue the
// completion runs on: it answers WRONG_THREAD as in every completion, and a purchase
// asked for inside is not answered nested inside this one.
struct Nested {
  trakelle_client* client = nullptr;
  int outerCalls = 0;
  int innerCalls = 0;
  // Counts inner answers that arrive while the outer completion is still running; it must stay 0.
  int innerInsideOuter = 0;
  bool inOuter = false;
  // Starts as OK, so the expected refusal can only come from the flush inside the completion.
  trakelle_status flushInside = TRAKELLE_OK;
};

// Uses the inOuter flag to tell a nested answer from one delivered later.
void onInner(void* data, const trakelle_result*) {
  auto* n = static_cast<Nested*>(data);
  ++n->innerCalls;
  if (n->inOuter) ++n->innerInsideOuter;
}

// The flag is up around both calls. The second purchase is asked for before the flush, so its
// answer is pending work that a flush allowed to pump here would deliver nested.
void onOuter(void* data, const trakelle_result*) {
  auto* n = static_cast<Nested*>(data);
  ++n->outerCalls;
  n->inOuter = true;
  trakelle_validate_and_log_in_app_purchase(n->client, "gems_100", "4.99", "EUR", nullptr, nullptr, onInner, n);
  n->flushInside = trakelle_flush(n->client, 0.01);
  n->inOuter = false;
}

TEST_F(CFeatures, FlushInsideTheMainQueuePurchaseCompletionIsRefused) {
  configure();
  Nested n;
  n.client = client_;
  ASSERT_EQ(
      trakelle_validate_and_log_in_app_purchase(client_, "gems_100", "4.99", "EUR", nullptr, nullptr, onOuter, &n),
      TRAKELLE_OK);
  // Each settle pumps three times, so there are nine rounds in all: enough for the outer answer,
  // the purchase it asks for, and the inner answer after that.
  for (int round = 0; round < 3; ++round) settle();
  EXPECT_EQ(n.outerCalls, 1);
  EXPECT_EQ(n.flushInside, TRAKELLE_ERROR_WRONG_THREAD);
  EXPECT_EQ(n.innerCalls, 1);
  EXPECT_EQ(n.innerInsideOuter, 0);
}

// A partner's data set to NULL is removed, as a missing dictionary removes it in C++.
TEST_F(CFeatures, PartnerDataSetToNullIsRemoved) {
  configure();
  // Reads the partner data from the facade's state. The results are kept by value below, so the
  // earlier one is unaffected by the removal.
  const auto partners = [&] {
    return TKSDKFacadeAccess::state(*lib_)->read([](const auto& c) { return c.partnerInfo; });
  };
  ASSERT_EQ(trakelle_set_partner_data(client_, "p1", R"({"level":3})"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_partner_data(client_, "p2", R"({"level":4})"), TRAKELLE_OK);
  const auto before = partners();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(trakelle_set_partner_data(client_, "p1", nullptr), TRAKELLE_OK);
  const auto after = partners();
  ASSERT_TRUE(after.has_value());
  // A changed value alone would not show which partner went, so the text is searched too: p1 must
  // be gone and p2 still there.
  EXPECT_NE(*after, *before);
  const auto text = toJson(Value(*after));
  ASSERT_TRUE(text);
  EXPECT_EQ(text.text()->find("p1"), std::string::npos) << *text.text();
  EXPECT_NE(text.text()->find("p2"), std::string::npos) << *text.text();
  // NULL is accepted for the data but not for the partner's id.
  EXPECT_EQ(trakelle_set_partner_data(client_, nullptr, R"({"level":3})"), TRAKELLE_ERROR_NULL_ARGUMENT);
}

// What a C host set comes back through the getters, in the setters' forms.
TEST_F(CFeatures, SettingsReadBackThroughTheGetters) {
  // Puts one value through each setter, then compares the getters' texts with the expected ones.
  // Values with a structure are compared as exact JSON text, so spacing counts as well.
  configure();
  ASSERT_EQ(trakelle_configure(client_, R"({"currencyCode":"EUR","isDebug":true,"minTimeBetweenSessions":9})"),
            TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_additional_data(client_, R"({"tier":"gold"})"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_sharing_filter_for_partners(client_, R"(["partner_a","partner_b"])"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_user_emails(client_, R"(["a@example.com"])", 0), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_phone_number(client_, "+15550100"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_current_device_language(client_, "fr-FR"), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_host(client_, "example.org", "eu"), TRAKELLE_OK);
  settle();  // the language is set on the serial queue
  // One getter to check: the name for the trace, the call, and the text it must return. The get
  // function takes the out pointer so that the loop can also pass NULL.
  struct Text {
    const char* name;
    std::function<trakelle_status(char**)> get;
    std::string expected;
  };
  // The phone number is expected as the facade holds it, because the stored form differs from the
  // number that was set. The advertising identifier may be unset, hence the "(null)" that taken()
  // gives for NULL.
  const std::vector<Text> texts = {
      {"additional data", [&](char** out) { return trakelle_get_additional_data(client_, out); }, R"({"tier":"gold"})"},
      {"sharing filter", [&](char** out) { return trakelle_get_sharing_filter(client_, out); },
       R"(["partner_a","partner_b"])"},
      {"user emails", [&](char** out) { return trakelle_get_user_emails(client_, out); },
       R"({"plain_el_arr":["a@example.com"]})"},
      {"phone number", [&](char** out) { return trakelle_get_phone_number(client_, out); }, *lib_->phoneNumber()},
      {"language", [&](char** out) { return trakelle_get_current_device_language(client_, out); }, "fr-FR"},
      {"currency", [&](char** out) { return trakelle_get_currency_code(client_, out); }, "EUR"},
      {"advertising identifier", [&](char** out) { return trakelle_get_advertising_identifier(client_, out); },
       lib_->advertisingIdentifier().value_or("(null)")},
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.name);
    char* out = nullptr;
    ASSERT_EQ(text.get(&out), TRAKELLE_OK);
    EXPECT_EQ(taken(out), text.expected);
    // The same getter with nowhere to write must refuse rather than write.
    EXPECT_EQ(text.get(nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);
  }
  EXPECT_NE(*lib_->phoneNumber(), "+15550100");
  char* host = nullptr;
  char* prefix = nullptr;
  ASSERT_EQ(trakelle_get_host(client_, &host, &prefix), TRAKELLE_OK);
  EXPECT_EQ(taken(host), "example.org");
  EXPECT_EQ(taken(prefix), "eu");

  char* options = nullptr;
  ASSERT_EQ(trakelle_get_options(client_, &options), TRAKELLE_OK);
  const auto parsed = parseJson(taken(options));
  ASSERT_TRUE(parsed && parsed.value()->isDictionary());
  // Refers into parsed, which therefore has to stay alive for the checks that follow.
  const Value& all = *parsed.value();
  EXPECT_EQ(*all.find("appleAppID"), Value("1234567"));
  EXPECT_EQ(*all.find("isDebug"), Value(true));
  EXPECT_EQ(*all.find("minTimeBetweenSessions"), Value(9));
  EXPECT_EQ(*all.find("currencyCode"), Value("EUR"));
  // An option that was not set is present with a null value; devKey below is different, as its key
  // is missing altogether.
  EXPECT_EQ(*all.find("customerUserID"), Value(nullptr));
  EXPECT_EQ(all.find("devKey"), nullptr);  // a secret the host already holds
  // What comes back goes in again, through the same keys.
  const Value::Dictionary settable{{"isDebug", *all.find("isDebug")}, {"currencyCode", *all.find("currencyCode")}};
  EXPECT_EQ(trakelle_configure(client_, toJson(Value(settable)).text()->c_str()), TRAKELLE_OK);

  // Nothing set: NULL, not an empty text.
  ASSERT_EQ(trakelle_set_current_device_language(client_, nullptr), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_sharing_filter_for_partners(client_, "[]"), TRAKELLE_OK);
  // The removal of the language also goes through the serial queue.
  settle();
  char* none = nullptr;
  ASSERT_EQ(trakelle_get_current_device_language(client_, &none), TRAKELLE_OK);
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(trakelle_get_sharing_filter(client_, &none), TRAKELLE_OK);
  EXPECT_EQ(none, nullptr);
}

// The ad-revenue module's switches read back, and the link entries that answer more.
TEST_F(CFeatures, AdRevenueSwitchesAndLinkAnswersReadBack) {
  configure();
  for (const bool on : {false, true}) {
    // Both results start as the opposite of the expected value, so a getter that leaves them
    // untouched fails in either round.
    bool only = !on;
    bool debug = !on;
    ASSERT_EQ(trakelle_set_ad_revenue_only_impressions(client_, on), TRAKELLE_OK);
    ASSERT_EQ(trakelle_set_ad_revenue_debug(client_, on), TRAKELLE_OK);
    ASSERT_EQ(trakelle_get_ad_revenue_only_impressions(client_, &only), TRAKELLE_OK);
    ASSERT_EQ(trakelle_get_ad_revenue_debug(client_, &debug), TRAKELLE_OK);
    EXPECT_EQ(only, on);
    EXPECT_EQ(debug, on);
  }
  // The loop ends with debug switched on, so it is switched off again here.
  trakelle_set_ad_revenue_debug(client_, false);
  EXPECT_EQ(trakelle_get_ad_revenue_debug(client_, nullptr), TRAKELLE_ERROR_NULL_ARGUMENT);

  // This local hides the taken() helper for the rest of the test.
  bool taken = false;
  EXPECT_EQ(trakelle_continue_user_activity_taken(client_, "NSUserActivityTypeBrowsingWeb", "https://example.com/x",
                                                  nullptr, &taken),
            TRAKELLE_OK);
  EXPECT_TRUE(taken);
  EXPECT_EQ(trakelle_continue_user_activity_taken(client_, nullptr, nullptr, nullptr, &taken),
            TRAKELLE_ERROR_NULL_ARGUMENT);
  // The annotation may be JSON of another kind than an object, here an array, or NULL for none;
  // text that is not complete JSON, such as "{", is refused.
  EXPECT_EQ(trakelle_handle_open_url_with_annotation(client_, "mygame://open", "com.mail", R"(["any", 1])"),
            TRAKELLE_OK);
  EXPECT_EQ(trakelle_handle_open_url_with_annotation(client_, "mygame://open", nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(trakelle_handle_open_url_with_annotation(client_, "mygame://open", nullptr, "{"),
            TRAKELLE_ERROR_INVALID_JSON);
  settle();
}

// The host's ad-event filter: asked once per event that passed the impressions rule, and
// never called once it was replaced, removed or its handle released.
struct Filter {
  std::atomic<int> calls{0};
  // The verdict that filterEvent returns, set by the test.
  bool send = false;
  std::string lastEvent;
};

// Records the event before answering, so the test can check what the filter was shown as well as
// how often it was asked.
bool filterEvent(void* data, const char* eventJson) {
  auto* f = static_cast<Filter*>(data);
  ++f->calls;
  f->lastEvent = eventJson;
  return f->send;
}

// Takes one filter after another through its life: asked, replaced, left behind by a released
// handle, and removed. The counts are read without settling, so the filter has to be asked before
// the tracking call returns.
TEST_F(CFeatures, AdEventFilterIsAskedOnceAndNotAfterItsRelease) {
  configure();
  ASSERT_EQ(trakelle_set_ad_revenue_only_impressions(client_, true), TRAKELLE_OK);
  Filter first;
  ASSERT_EQ(trakelle_set_ad_revenue_event_filter(client_, filterEvent, &first), TRAKELLE_OK);
  ASSERT_EQ(
      trakelle_track_ad_network_event(client_, "testads", "DidTrackImpression", "banner", R"({"placement":"menu"})"),
      TRAKELLE_OK);
  // Not an impression: the impressions-only rule drops it before the filter is asked.
  ASSERT_EQ(trakelle_track_ad_network_event(client_, "testads", "DidClick", "banner", nullptr), TRAKELLE_OK);
  // Two events were tracked but the click was dropped, so the count is 1 and the recorded event is
  // still the impression.
  EXPECT_EQ(first.calls.load(), 1);
  const auto event = parseJson(first.lastEvent);
  ASSERT_TRUE(event && event.value()->isDictionary()) << first.lastEvent;
  EXPECT_EQ(*event.value()->find("action_name"), Value("DidTrackImpression"));
  EXPECT_EQ(*event.value()->find("payload")->find("placement"), Value("menu"));

  // Replaced: only the new one hears the next event.
  Filter second;
  second.send = true;
  ASSERT_EQ(trakelle_set_ad_revenue_event_filter(client_, filterEvent, &second), TRAKELLE_OK);
  ASSERT_EQ(trakelle_track_ad_network_event(client_, "testads", "DidTrackImpression", nullptr, nullptr), TRAKELLE_OK);
  // The first filter's count stays at 1 while the second goes from 0 to 1.
  EXPECT_EQ(first.calls.load(), 1);
  EXPECT_EQ(second.calls.load(), 1);

  // Its handle released: never called again, and the module holds no C filter.
  trakelle_client* other = nullptr;
  // The second handle is made before the first is released, so that there is still a live handle
  // to track the next event with.
  ASSERT_EQ(trakelle_client_create(&other), TRAKELLE_OK);
  ASSERT_EQ(trakelle_client_release(client_), TRAKELLE_OK);
  ASSERT_EQ(trakelle_track_ad_network_event(other, "testads", "DidTrackImpression", nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(second.calls.load(), 1);
  EXPECT_FALSE(TrakelleAdRevenue::shared()->delegate());

  // Removed with NULL: the same.
  Filter third;
  ASSERT_EQ(trakelle_set_ad_revenue_event_filter(other, filterEvent, &third), TRAKELLE_OK);
  ASSERT_EQ(trakelle_set_ad_revenue_event_filter(other, nullptr, nullptr), TRAKELLE_OK);
  ASSERT_EQ(trakelle_track_ad_network_event(other, "testads", "DidTrackImpression", nullptr, nullptr), TRAKELLE_OK);
  EXPECT_EQ(third.calls.load(), 0);
  EXPECT_FALSE(TrakelleAdRevenue::shared()->delegate());
  // The handle in client_ was released above; the live one takes its place for TearDown to
  // release.
  client_ = other;
}

// Asks for two purchases with one Results between them and releases the handle before settling.
// Whatever answers are then worked through must not reach the callback, so the shared count stays
// 0.
TEST_F(CFeatures, NoPurchaseCompletionAfterTheRelease) {
  configure();
  Results late;
  ASSERT_EQ(
      trakelle_validate_and_log_in_app_purchase(client_, "gems_100", "4.99", "EUR", nullptr, nullptr, record, &late),
      TRAKELLE_OK);
  ASSERT_EQ(trakelle_validate_and_log_purchase(client_, "{}", nullptr, record, &late), TRAKELLE_OK);
  ASSERT_EQ(trakelle_client_release(client_), TRAKELLE_OK);
  settle();
  EXPECT_EQ(late.calls.load(), 0);
  // Leaves TearDown a live handle in place of the released one.
  ASSERT_EQ(trakelle_client_create(&client_), TRAKELLE_OK);
}

// A refused request must not call its completion either: the status is the whole answer, and the
// count is still 0 after settling.
TEST_F(CFeatures, RequestsBeforeConfigurationAreRefused) {
  Results none;
  EXPECT_EQ(trakelle_get_conversion_data(client_), TRAKELLE_ERROR_NOT_CONFIGURED);
  EXPECT_EQ(trakelle_log_location(client_, 2.35, 48.85), TRAKELLE_ERROR_NOT_CONFIGURED);
  EXPECT_EQ(trakelle_validate_and_log_in_app_purchase(client_, "p", "1", "EUR", "t", nullptr, record, &none),
            TRAKELLE_ERROR_NOT_CONFIGURED);
  EXPECT_EQ(trakelle_validate_and_log_purchase(client_, "{}", nullptr, record, &none), TRAKELLE_ERROR_NOT_CONFIGURED);
  settle();
  EXPECT_EQ(none.calls.load(), 0);
  configure();
  // The call refused at the start is accepted once the dev key and app id are set, so the refusal
  // came from the missing configuration.
  EXPECT_EQ(trakelle_get_conversion_data(client_), TRAKELLE_OK);
}

}  // namespace
}  // namespace trakelle
