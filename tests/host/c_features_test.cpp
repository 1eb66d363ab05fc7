// What the C interface's entries for links, purchases, privacy and identity do to the
// client, and when their callbacks arrive.
#include <gtest/gtest.h>

#include <atomic>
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
#include "trakelle/TrakelleDelegates.h"
#include "trakelle/TrakelleLib.h"
#include "trakelle/trakelle.h"

namespace trakelle {
namespace {

class CFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
    ASSERT_EQ(trakelle_client_create(&client_), TRAKELLE_OK);
    lib_ = TrakelleLib::shared();
  }
  void TearDown() override {
    trakelle_client_release(client_);
    settle();
    lib_.reset();
    TrakelleLib::resetSDK();
    Platform::setClock(previousClock_);
  }
  void configure() {
    ASSERT_EQ(trakelle_set_dev_key(client_, "Kx9dP3mQw7ZtB2"), TRAKELLE_OK);
    ASSERT_EQ(trakelle_set_app_id(client_, "id1234567"), TRAKELLE_OK);
  }
  // What the serial queue holds, then what it posted to the main queue, run here.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      TKSDKFacadeAccess::state(*lib_)->serial->sync([] {});
      trakelle_pump_main_queue(nullptr);
    }
  }

  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock_;
  trakelle_client* client_ = nullptr;
  std::shared_ptr<TrakelleLib> lib_;
};

std::string taken(char* text) {
  std::string out = text ? text : "(null)";
  trakelle_string_free(text);
  return out;
}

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

  ASSERT_EQ(trakelle_set_sharing_filter_for_partners(client_, R"(["partner_1","not a partner!"])"), TRAKELLE_OK);
  EXPECT_EQ(lib_->sharingFilter(), std::vector<std::string>{"partner_1"});
  ASSERT_EQ(trakelle_set_sharing_filter_for_all_partners(client_), TRAKELLE_OK);
  EXPECT_EQ(lib_->sharingFilter(), std::vector<std::string>{"all"});
  ASSERT_EQ(trakelle_set_sharing_filter_for_partners(client_, "[]"), TRAKELLE_OK);
  EXPECT_FALSE(lib_->sharingFilter());

  ASSERT_EQ(trakelle_set_user_emails(client_, R"(["a@example.com"])", 1), TRAKELLE_OK);
  EXPECT_NE(lib_->userEmails().value_or("").find("sha256_el_arr"), std::string::npos);
  ASSERT_EQ(trakelle_set_user_emails(client_, R"(["a@example.com"])", 0), TRAKELLE_OK);
  EXPECT_NE(lib_->userEmails().value_or("").find("a@example.com"), std::string::npos);

  ASSERT_EQ(trakelle_set_phone_number(client_, "+15551234567"), TRAKELLE_OK);
  EXPECT_TRUE(lib_->phoneNumber());
  ASSERT_EQ(trakelle_set_phone_number(client_, nullptr), TRAKELLE_OK);
  EXPECT_FALSE(lib_->phoneNumber());

  ASSERT_EQ(trakelle_set_current_device_language(client_, "de"), TRAKELLE_OK);
  settle();
  EXPECT_EQ(lib_->currentDeviceLanguage(), "de");

  ASSERT_EQ(trakelle_set_plugin_info(client_, 1, "2.1.0", R"({"engine":"2022.3"})"), TRAKELLE_OK);
  const auto plugin = TKSDKFacadeAccess::state(*lib_)->snapshot().pluginInfo;
  EXPECT_EQ(plugin.plugin(), "ios_unity");
  EXPECT_EQ(plugin.version(), "2.1.0");
  EXPECT_EQ(plugin.additionalParams(), Value(Value::Dictionary{{"engine", "2022.3"}}));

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
  int conversion = 0;
};

void onAppOpen(void* data, const char* json, const char* error) {
  auto* heard = static_cast<Heard*>(data);
  if (json) heard->attribution.emplace_back(json);
  if (error) heard->errors.emplace_back(error);
}

void onConversion(void* data, const char*, const char*) { ++static_cast<Heard*>(data)->conversion; }

TEST_F(CFeatures, AppOpenAttributionDelegateSharesTheFacadesDelegate) {
  Heard heard;
  ASSERT_EQ(trakelle_set_app_open_attribution_delegate(client_, onAppOpen, &heard), TRAKELLE_OK);
  auto delegate = lib_->delegate();
  ASSERT_TRUE(delegate);
  EXPECT_FALSE(delegate->onConversionDataSuccess);
  ASSERT_TRUE(delegate->onAppOpenAttribution);
  delegate->onAppOpenAttribution(Value(Value::Dictionary{{"link", "app://open?x=1"}}));
  delegate->onAppOpenAttributionFailure(TKSDKError::errorWithDomain(TKSDKError::kPurchaseValidationDomain,
                                                                    std::string("no link")));
  ASSERT_EQ(heard.attribution.size(), 1u);
  EXPECT_NE(heard.attribution[0].find("app://open?x=1"), std::string::npos);
  ASSERT_EQ(heard.errors.size(), 1u);

  ASSERT_EQ(trakelle_set_conversion_data_delegate(client_, onConversion, &heard), TRAKELLE_OK);
  delegate = lib_->delegate();
  ASSERT_TRUE(delegate);
  EXPECT_TRUE(delegate->onConversionDataSuccess);
  EXPECT_TRUE(delegate->onAppOpenAttribution);

  ASSERT_EQ(trakelle_set_app_open_attribution_delegate(client_, nullptr, nullptr), TRAKELLE_OK);
  delegate = lib_->delegate();
  ASSERT_TRUE(delegate);
  EXPECT_TRUE(delegate->onConversionDataSuccess);
  EXPECT_FALSE(delegate->onAppOpenAttribution);
  ASSERT_EQ(trakelle_set_conversion_data_delegate(client_, nullptr, nullptr), TRAKELLE_OK);
  EXPECT_FALSE(lib_->delegate());

  // A delegate the facade still holds after a release calls nobody.
  ASSERT_EQ(trakelle_set_app_open_attribution_delegate(client_, onAppOpen, &heard), TRAKELLE_OK);
  const auto kept = lib_->delegate();
  ASSERT_EQ(trakelle_client_release(client_), TRAKELLE_OK);
  kept->onAppOpenAttribution(Value(Value::Dictionary{{"link", "late"}}));
  EXPECT_EQ(heard.attribution.size(), 1u);
  EXPECT_FALSE(lib_->delegate());
  ASSERT_EQ(trakelle_client_create(&client_), TRAKELLE_OK);
}

struct Results {
  std::atomic<int> calls{0};
  std::string domain;
  std::string resultJson;
  std::thread::id thread;
};

void record(void* data, const trakelle_result* result) {
  auto* r = static_cast<Results*>(data);
  if (r->calls.fetch_add(1) == 0) {
    r->domain = result->error_domain ? result->error_domain : "";
    r->resultJson = result->result_json ? result->result_json : "";
    r->thread = std::this_thread::get_id();
  }
}

TEST_F(CFeatures, PurchaseRefusalsAnswerOnceThroughTheCompletion) {
  configure();
  // Without a transaction id the client refuses it: on the main queue, once. Asked for
  // from a worker, so an answer made inside the call, on the caller's thread, would show.
  Results inApp;
  std::thread worker([&] {
    EXPECT_EQ(trakelle_validate_and_log_in_app_purchase(client_, "gems_100", "4.99", "EUR", nullptr, nullptr, record,
                                                        &inApp),
              TRAKELLE_OK);
  });
  worker.join();
  settle();
  settle();
  EXPECT_EQ(inApp.calls.load(), 1);
  EXPECT_EQ(inApp.domain, "com.trakelle.sdk.purchasevalidation");
  EXPECT_EQ(inApp.thread, std::this_thread::get_id());

  // The one-request form answers on the serial queue, with its status in the result.
  Results oneRequest;
  ASSERT_EQ(trakelle_validate_and_log_purchase(client_, R"({"productId":"gems_100","currency":"EUR"})", nullptr, record,
                                               &oneRequest),
            TRAKELLE_OK);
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
  int innerInsideOuter = 0;
  bool inOuter = false;
  trakelle_status flushInside = TRAKELLE_OK;
};

void onInner(void* data, const trakelle_result*) {
  auto* n = static_cast<Nested*>(data);
  ++n->innerCalls;
  if (n->inOuter) ++n->innerInsideOuter;
}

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
  ASSERT_EQ(trakelle_validate_and_log_in_app_purchase(client_, "gems_100", "4.99", "EUR", nullptr, nullptr, onOuter, &n),
            TRAKELLE_OK);
  for (int round = 0; round < 3; ++round) settle();
  EXPECT_EQ(n.outerCalls, 1);
  EXPECT_EQ(n.flushInside, TRAKELLE_ERROR_WRONG_THREAD);
  EXPECT_EQ(n.innerCalls, 1);
  EXPECT_EQ(n.innerInsideOuter, 0);
}

// A partner's data set to NULL is removed, as a missing dictionary removes it in C++.
TEST_F(CFeatures, PartnerDataSetToNullIsRemoved) {
  configure();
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
  EXPECT_NE(*after, *before);
  const auto text = toJson(Value(*after));
  ASSERT_TRUE(text);
  EXPECT_EQ(text.text()->find("p1"), std::string::npos) << *text.text();
  EXPECT_NE(text.text()->find("p2"), std::string::npos) << *text.text();
  EXPECT_EQ(trakelle_set_partner_data(client_, nullptr, R"({"level":3})"), TRAKELLE_ERROR_NULL_ARGUMENT);
}

TEST_F(CFeatures, NoPurchaseCompletionAfterTheRelease) {
  configure();
  Results late;
  ASSERT_EQ(trakelle_validate_and_log_in_app_purchase(client_, "gems_100", "4.99", "EUR", nullptr, nullptr, record,
                                                      &late),
            TRAKELLE_OK);
  ASSERT_EQ(trakelle_validate_and_log_purchase(client_, "{}", nullptr, record, &late), TRAKELLE_OK);
  ASSERT_EQ(trakelle_client_release(client_), TRAKELLE_OK);
  settle();
  EXPECT_EQ(late.calls.load(), 0);
  ASSERT_EQ(trakelle_client_create(&client_), TRAKELLE_OK);
}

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
  EXPECT_EQ(trakelle_get_conversion_data(client_), TRAKELLE_OK);
}

}  // namespace
}  // namespace trakelle
