#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "FacadeE2E.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeComponents.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/data/Json.h"
#include "platform/device/TrackingAuthorization.h"
#include "platform/io/FileSystem.h"
#include "revenue/TKSDKReceiptValidation.h"
#include "revenue/TKSDKStoreReceipt.h"
#include "revenue/TKSDKValidateAndLog.h"
#include "support/RecordingLogClient.h"
#include "trakelle/TKSDKValidateAndLogResult.h"
#include "trakelle/TrakellePurchaseDetails.h"

namespace trakelle {
namespace {

// The byte 0xFF is not valid UTF-8, so these bytes can travel in a JSON body only in an encoded
// form such as base64. There is no zero byte, because the constant is read as a C string.
constexpr const char* kReceiptBytes = "receipt \x01\x02\xff bytes from the store";

std::string receiptPath() { return *TKSDKStoreReceipt::receiptPath(); }

// The directory may not exist yet, so it is made first from the path up to its last slash. Both
// calls return something that tests false on success. A failed ASSERT leaves this helper but not
// the test that called it.
void writeReceipt(std::string_view bytes) {
  const std::string path = receiptPath();
  ASSERT_FALSE(FileSystem::createDirectories(path.substr(0, path.rfind('/'))));
  ASSERT_FALSE(FileSystem::writeFileAtomically(path, bytes));
}

// What the first form's callbacks got: which of them ran, and with what.
struct PurchaseProbe {
  std::mutex mutex;
  std::condition_variable called;
  int successes = 0;
  int failures = 0;
  std::optional<Value> answer;
  std::optional<TKSDKError> error;

  TrakelleLib::PurchaseSuccess success() {
    // The callback keeps a plain pointer to the probe, so the probe must live until the call has
    // come. That is one more reason to wait for it before the probe goes out of scope.
    return [this](const Value& a) { record(true, a, std::nullopt); };
  }
  TrakelleLib::PurchaseFailure failure() {
    return [this](const std::optional<TKSDKError>& e, const std::optional<Value>& a) { record(false, a, e); };
  }
  void record(bool succeeded, std::optional<Value> a, std::optional<TKSDKError> e) {
    std::lock_guard lock(mutex);
    // The conditional yields the member itself and not a copy, so the increment lands in the right
    // counter.
    ++(succeeded ? successes : failures);
    // A later call overwrites the answer and the error while the counters add up, so a callback
    // that ran twice shows as a count of 2.
    answer = std::move(a);
    error = std::move(e);
    called.notify_all();
  }
  bool waitForCall() {
    std::unique_lock lock(mutex);
    // Waits up to 20 seconds of real time. The condition is checked before sleeping, so a callback
    // that ran before this point is not missed, and a false result means that none came.
    return called.wait_for(lock, std::chrono::seconds(20), [this] { return successes + failures > 0; });
  }
};

struct ResultProbe {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  std::optional<TKSDKValidateAndLogResult> result;

  std::function<void(const TKSDKValidateAndLogResult&)> completion() {
    return [this](const TKSDKValidateAndLogResult& r) {
      std::lock_guard lock(mutex);
      ++calls;
      // Takes a copy, so the test can read the result after the callback has returned.
      result = r;
      called.notify_all();
    };
  }
  bool waitForCall() {
    std::unique_lock lock(mutex);
    return called.wait_for(lock, std::chrono::seconds(20), [this] { return calls > 0; });
  }
};

// Sees what the purchase asks of the SKAN engine.
class SKANSpy : public TKSDKSKANComponent {
 public:
  // Notes what was asked and works out no conversion value; the answer is 0 whatever the event.
  std::int64_t willUpdateConversionValue(const std::string& name, const std::optional<Value>& values) override {
    std::lock_guard lock(mutex);
    asked.emplace_back(name, values);
    return 0;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<Value>>> asked;
};

class Purchase : public FacadeE2E {
 protected:
  // Requests of the purchase roads: the reinstall-date request that follows a first launch
  // goes out on its own time and is no purchase's.
  std::size_t purchaseRoadRequests() {
    std::size_t count = 0;
    // The comparison adds 1 or 0, so requests other than reinstall detection are counted. The
    // launch request is among them, which is why tests compare with an earlier count and not with
    // zero.
    for (const auto& request : sandbox().requests()) count += request.endpoint != SandboxEndpoint::ReinstallDetection;
    return count;
  }

  // A started facade whose first launch has gone out, so purchase events are not held.
  std::shared_ptr<TrakelleLib> startedFacade() {
    auto lib = facade();
    lib->setDisableCollectASA(true);
    lib->start();
    // ASSERT macros need a function that returns void, so this is an EXPECT, and the facade is
    // returned even when the launch did not go out.
    EXPECT_TRUE(waitForRequests(1));
    return lib;
  }

  void purchase(TrakelleLib& lib, PurchaseProbe& probe, std::optional<std::string> price = "4.99",
                std::optional<Value> extra = std::nullopt, bool withSuccess = true) {
    lib.validateAndLogInAppPurchase("com.example.gems", price, "EUR", "1000000123", extra,
                                    withSuccess ? probe.success() : nullptr, probe.failure());
  }

  // Complete as it stands, so a refusal test can take a copy and spoil a single field.
  static TrakellePurchaseDetails details() { return {"com.example.gems", "1000000456", "USD", "1.99"}; }
};

// ---- first form --------------------------------------------------------------------------

// A receipt the service confirms: the success callback gets its answer; the purchase event
// carries the receipt and the purchase, and the developer key appears in no logged URL.
TEST_F(Purchase, ReceiptConfirmedReachesSuccessAndThePurchaseEventCarriesTheReceipt) {
  // Must come before the purchase, which is refused when no receipt can be read.
  writeReceipt(kReceiptBytes);
  // Installed before the launch, so that URLs logged from the first request on are caught.
  auto logs = RecordingLogClient::install();
  auto lib = startedFacade();
  // Swapped in once the launch is done with the engine, so no queue reads it meanwhile.
  waitUntilBufferIdle();
  auto skan = std::make_shared<SKANSpy>();
  TKSDKFacadeAccess::state(*lib)->components.skan = skan;
  PurchaseProbe probe;
  // The price is left out on purpose. The purchase is still accepted, and the SKAN engine gets an
  // empty tk_revenue.
  purchase(*lib, probe, std::nullopt);
  ASSERT_TRUE(probe.waitForCall());
  EXPECT_EQ(probe.successes, 1);
  ASSERT_TRUE(probe.answer);
  EXPECT_EQ(*probe.answer->find("transaction_id"), Value("1000000123"));

  // The launch, the receipt check and the purchase event make three. The callback alone does not
  // show that the event has gone out too.
  ASSERT_TRUE(waitForRequests(3));
  waitUntilBufferIdle();
  const auto checks = requests(SandboxEndpoint::ReceiptValidation);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].allChecksPassed()) << failedChecks(checks[0]);
  EXPECT_EQ(checks[0].queryValue("tran_id"), "1000000123");
  const auto events = requests(SandboxEndpoint::ValidatedPurchaseEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].allChecksPassed()) << failedChecks(events[0]);
  const std::string base64 = TKSDKStoreReceipt::base64EncodedString(kReceiptBytes);
  // The event wraps the receipt one level deeper than the check does: the dictionary with
  // receipt-data sits under a data key here and is the whole body there.
  EXPECT_EQ(*events[0].bodyValue("receipt_data"),
            Value(Value::Dictionary{{"data", Value::Dictionary{{"receipt-data", base64}}}}));
  EXPECT_EQ(*checks[0].decodedBody, Value(Value::Dictionary{{"receipt-data", base64}}));
  EXPECT_EQ(bodyText(events[0], "price"), "");
  EXPECT_EQ(bodyText(events[0], "is_sandbox"), "false");
  EXPECT_FALSE(events[0].bodyValue("extra_prms"));
  {
    std::lock_guard lock(skan->mutex);
    ASSERT_EQ(skan->asked.size(), 1u);
    EXPECT_EQ(skan->asked[0].first, "tk_purchase");
    EXPECT_EQ(skan->asked[0].second, Value(Value::Dictionary{{"tk_revenue", ""}}));
  }
  EXPECT_TRUE(logs->textsContaining(std::string("dev_key=") + kDevKey).empty());
  // Shows that URLs with a dev_key were logged at all; without this, the check above would also
  // pass on an empty log.
  EXPECT_FALSE(logs->textsContaining("dev_key=e2").empty());
}

// Every answer that does not confirm the purchase goes to the failure callback, with the
// answer when one came; an HTTP error with the status and body, whatever the body says. A
// slow answer is waited for.
TEST_F(Purchase, ReceiptCheckAnswersThatDoNotConfirmGoToFailure) {
  writeReceipt(kReceiptBytes);
  auto lib = startedFacade();
  struct Case {
    const char* what;
    SandboxAnswer answer;
    std::int64_t errorCode;  // -1: no error
    bool hasAnswer;
  };
  // An answer is handed over for the two rows whose body is a JSON object. The page, the array and
  // the empty body give an error and no answer. The 5xx row holds the very body that would confirm
  // the purchase with a 200, so it shows that the status counts first.
  const std::vector<Case> cases = {
      {"invalid", SandboxAnswer::withStatus(200, R"({"status":21002})"), -1, true},
      {"5xx", SandboxAnswer::withStatus(503, R"({"transaction_id":"1000000123"})"), 503, true},
      {"html", SandboxAnswer::withStatus(200, "<html>busy</html>", "text/html"), 61, false},
      {"array", SandboxAnswer::withStatus(200, R"([{"transaction_id":"1"}])"), 60, false},
      {"empty", SandboxAnswer::withStatus(200), 62, false},
  };
  for (const auto& c : cases) {
    // Scripted for one request at a time, so each row gets its own answer although the facade is
    // shared.
    sandbox().scriptNext(SandboxEndpoint::ReceiptValidation, c.answer);
    PurchaseProbe probe;
    purchase(*lib, probe);
    ASSERT_TRUE(probe.waitForCall()) << c.what;
    EXPECT_EQ(probe.successes, 0) << c.what;
    EXPECT_EQ(probe.failures, 1) << c.what;
    // A missing error is turned into -1 so that it can be compared with the table.
    EXPECT_EQ(probe.error ? probe.error->code() : -1, c.errorCode) << c.what;
    EXPECT_EQ(probe.answer.has_value(), c.hasAnswer) << c.what;
    if (c.errorCode == 503) {
      EXPECT_EQ(probe.error->domain(), TKSDKError::kPurchaseValidationDomain);
      // The body is kept in the error as raw text and not as a parsed dictionary.
      EXPECT_EQ(*probe.error->userInfo()->find("body"), Value(R"({"transaction_id":"1000000123"})"));
    }
  }
  // Sent once each: the receipt check is never retried.
  EXPECT_EQ(requests(SandboxEndpoint::ReceiptValidation).size(), cases.size());

  auto gate = std::make_shared<SandboxGate>();
  sandbox().scriptNext(SandboxEndpoint::ReceiptValidation,
                       SandboxAnswer::withStatus(200, R"({"transaction_id":"1000000123"})").heldBy(gate));
  PurchaseProbe slow;
  purchase(*lib, slow);
  ASSERT_TRUE(waitForRequests(sandbox().requestCount() + 1));
  settle();
  // Neither callback may run while the gate holds the answer back; a failure at this point would
  // mean that the check gave up too early.
  EXPECT_EQ(slow.successes + slow.failures, 0);
  gate->open();
  ASSERT_TRUE(slow.waitForCall());
  EXPECT_EQ(slow.successes, 1);
}

// Without a success callback a confirmed answer goes to the failure callback, with no error.
TEST_F(Purchase, ConfirmedAnswerWithoutSuccessCallbackGoesToFailureWithoutError) {
  writeReceipt(kReceiptBytes);
  auto lib = startedFacade();
  PurchaseProbe probe;
  purchase(*lib, probe, "4.99", Value(Value::Dictionary{{"level", 3}}), false);
  ASSERT_TRUE(probe.waitForCall());
  EXPECT_EQ(probe.failures, 1);
  EXPECT_FALSE(probe.error);
  ASSERT_TRUE(probe.answer);
  EXPECT_TRUE(probe.answer->find("transaction_id"));
  ASSERT_TRUE(waitForRequests(3));
  waitUntilBufferIdle();
  const auto events = requests(SandboxEndpoint::ValidatedPurchaseEvent);
  ASSERT_EQ(events.size(), 1u);
  // The extra values arrive under extra_prms. A purchase without them has no such key, as the
  // first test checks.
  EXPECT_EQ(*events[0].bodyValue("extra_prms"), Value(Value::Dictionary{{"level", 3}}));
}

// Refusals: the failure callback says why, and nothing leaves the device.
TEST_F(Purchase, RefusedPurchasesSendNothing) {
  auto lib = startedFacade();
  // Taken after the launch, so an equal count at the end shows that the refusals added no request.
  const std::size_t before = purchaseRoadRequests();
  // Gives each refusal a fresh probe and returns the error's description. A missing error comes
  // back as "no error", which matches none of the expected messages, so it fails the comparison
  // instead of slipping through.
  const auto refusal = [&](auto call) {
    PurchaseProbe probe;
    call(probe);
    EXPECT_TRUE(probe.waitForCall());
    EXPECT_EQ(probe.failures, 1);
    EXPECT_FALSE(probe.answer);
    return probe.error ? probe.error->localizedDescription().value_or("") : std::string("no error");
  };
  const std::string noReceipt = "validateInAppPurchase couldn't get store receipt. Event has'n been sent";
  EXPECT_EQ(refusal([&](PurchaseProbe& p) { purchase(*lib, p); }), noReceipt);

  // Receipt files that are empty, too big, or no regular file read as no receipt.
  const std::string path = receiptPath();
  writeReceipt("");
  EXPECT_EQ(refusal([&](PurchaseProbe& p) { purchase(*lib, p); }), noReceipt);
  // Exactly 10 MiB, 10,485,760 bytes, is already refused.
  writeReceipt(std::string(10 * 1024 * 1024, 'r'));
  EXPECT_EQ(refusal([&](PurchaseProbe& p) { purchase(*lib, p); }), noReceipt);
  ASSERT_FALSE(FileSystem::removeFile(path));
  // mkfifo fails when the path exists, hence the removal before it. An ordinary open of a FIFO for
  // reading blocks until a writer comes, and none comes here, so the purchase has to be refused
  // without hanging on the file.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(refusal([&](PurchaseProbe& p) { purchase(*lib, p); }), noReceipt);
  ASSERT_FALSE(FileSystem::removeFile(path));

  // With a good receipt in place again, the refusals below must come from the arguments or from
  // isStopped.
  writeReceipt(kReceiptBytes);
  EXPECT_EQ(refusal([&](PurchaseProbe& p) {
              lib->validateAndLogInAppPurchase("", "1", "EUR", "7", std::nullopt, p.success(), p.failure());
            }),
            "validateInAppPurchase cannot contain `productIdentifier` or `transactionId` as nil");
  EXPECT_EQ(refusal([&](PurchaseProbe& p) {
              // The byte 0xC3 opens a two-byte UTF-8 sequence that has no second byte, so the
              // price is not valid text.
              lib->validateAndLogInAppPurchase("gems", std::string("\xc3"), "EUR", "7", std::nullopt, p.success(),
                                               p.failure());
            }),
            "validateInAppPurchase values must be UTF-8 text and JSON values. Event hasn't been sent");
  // Kept for last, because a stopped facade would refuse the other cases with this message.
  lib->setIsStopped(true);
  EXPECT_EQ(refusal([&](PurchaseProbe& p) { purchase(*lib, p); }), "`isStopped` enabled. Event hasn't been sent");
  settle();
  EXPECT_EQ(purchaseRoadRequests(), before);
}

// Three bytes make four characters, and shorter groups are padded: one byte gives two characters
// and "==", two give three and "=". The bytes FB FF BF split into the values 62, 63, 62, 63, which
// are "+" and "/" in the standard alphabet and differ in the URL one. The 3000 bytes make 4000
// characters, long enough to show line breaks if the encoder added them.
TEST(StoreReceiptTest, Base64IsStandardWithPaddingOnOneLine) {
  EXPECT_EQ(TKSDKStoreReceipt::base64EncodedString(""), "");
  EXPECT_EQ(TKSDKStoreReceipt::base64EncodedString("f"), "Zg==");
  EXPECT_EQ(TKSDKStoreReceipt::base64EncodedString("fo"), "Zm8=");
  EXPECT_EQ(TKSDKStoreReceipt::base64EncodedString("foo"), "Zm9v");
  EXPECT_EQ(TKSDKStoreReceipt::base64EncodedString("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(TKSDKStoreReceipt::base64EncodedString(std::string(3000, 'x')).find('\n'), std::string::npos);
}

// A transaction id cannot add keys to the receipt check's query, and a logged URL never shows
// the developer key.
TEST(ReceiptValidationTest, QueryValuesStayValuesAndLoggedURLsHideTheKey) {
  EXPECT_EQ(TKSDKReceiptValidation::queryValue("1000-abc_9.~"), "1000-abc_9.~");
  // The separators, the slash and the space are percent-encoded, and "é" as its two UTF-8 bytes,
  // so the id stays one value. The marks in the line above are unreserved in URLs and remain as
  // they are.
  EXPECT_EQ(TKSDKReceiptValidation::queryValue("1&dev_key=x y/é"), "1%26dev_key%3Dx%20y%2F%C3%A9");
  // The nine-character key keeps its first two and last two characters. The three-character key
  // below is replaced as a whole by five stars, so not even its length shows.
  EXPECT_EQ(TKSDKReceiptValidation::maskedURL("https://h/p?app_id=1&dev_key=abcdef123&sandbox=false"),
            "https://h/p?app_id=1&dev_key=ab*****23&sandbox=false");
  EXPECT_EQ(TKSDKReceiptValidation::maskedURL("https://h/p?dev_key=abc"), "https://h/p?dev_key=*****");
  // The parameter's full name has to match; my_dev_key merely ends in dev_key and is left alone.
  EXPECT_EQ(TKSDKReceiptValidation::maskedURL("https://h/p?my_dev_key=abcdef"), "https://h/p?my_dev_key=abcdef");
}

// ---- second form -------------------------------------------------------------------------

TEST_F(Purchase, ValidateAndLogConfirmedSendsACompleteBody) {
  // No receipt is written in the tests of this form: it sends the purchase details and works
  // without one.
  auto lib = startedFacade();
  lib->setCustomerUserID("player-7");
  ResultProbe probe;
  lib->validateAndLogInAppPurchase(details(), Value(Value::Dictionary{{"bundle", "starter"}}), probe.completion());
  ASSERT_TRUE(probe.waitForCall());
  EXPECT_EQ(probe.result->status(), TKSDKValidateAndLogResult::kStatusConfirmed);
  ASSERT_TRUE(probe.result->result());
  EXPECT_EQ(*probe.result->result()->find("statusCode"), Value(200));
  const auto sent = requests(SandboxEndpoint::ValidateAndLog);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].allChecksPassed()) << failedChecks(sent[0]);
  EXPECT_EQ(bodyText(sent[0], "app_id"), std::string("id") + kAppId);
  EXPECT_EQ(bodyText(sent[0], "cuid"), "player-7");
  EXPECT_EQ(bodyText(sent[0], "environment"), "production");
  EXPECT_EQ(bodyText(sent[0], "app_version_name"), "120");
  EXPECT_EQ(*sent[0].bodyValue("extra_event_values"), Value(Value::Dictionary{{"bundle", "starter"}}));
  // Sent as an empty dictionary although the test sets no custom data, unlike extra_prms in the
  // first form, which is left out when there is nothing to send.
  EXPECT_EQ(*sent[0].bodyValue("custom_data"), Value(Value::Dictionary{}));
  const Value* device = sent[0].bodyValue("device_data");
  ASSERT_TRUE(device);
  EXPECT_EQ(*device->find("trakelle_id"), Value(lib->getOriginalTrakelleId()));
  EXPECT_EQ(*device->find("sdk_version"), Value("6.14.3"));
}

// Only a top-level "result" that is the boolean true confirms; every other answer of 200 is
// "not confirmed" with the answer kept; HTTP errors and lost connections are failures.
TEST_F(Purchase, ValidateAndLogAnswersMakeTheirResult) {
  auto lib = startedFacade();
  struct Case {
    const char* what;
    SandboxAnswer answer;
    std::uint64_t status;
    std::int64_t errorCode;  // for failures
  };
  // The nested row has the flag one level too deep, and the quoted row has it inside a string, so
  // a search of the raw text could be fooled where parsing is not. The 5xx row says true and still
  // fails because of its status.
  const std::vector<Case> cases = {
      {"false", SandboxAnswer::withStatus(200, R"({"result":false})"), 1, 0},
      {"text true", SandboxAnswer::withStatus(200, R"({"result":"true"})"), 1, 0},
      {"nested true", SandboxAnswer::withStatus(200, R"({"detail":{"result":true}})"), 1, 0},
      {"quoted", SandboxAnswer::withStatus(200, R"({"note":"\"result\":true"})"), 1, 0},
      {"html", SandboxAnswer::withStatus(200, "<html>ok</html>", "text/html"), 1, 0},
      {"array", SandboxAnswer::withStatus(200, R"([{"result":true}])"), 1, 0},
      {"empty", SandboxAnswer::withStatus(200), 1, 0},
      {"5xx", SandboxAnswer::withStatus(500, R"({"result":true})"), 2, 500},
      {"4xx", SandboxAnswer::withStatus(404), 2, 404},
  };
  for (const auto& c : cases) {
    sandbox().script(SandboxEndpoint::ValidateAndLog, c.answer);
    ResultProbe probe;
    lib->validateAndLogInAppPurchase(details(), std::nullopt, probe.completion());
    ASSERT_TRUE(probe.waitForCall()) << c.what;
    EXPECT_EQ(probe.result->status(), c.status) << c.what;
    // An answer that does not confirm is kept as errorData with no error. A failure has an error
    // whose code is the HTTP status.
    if (c.status == 1) {
      EXPECT_TRUE(probe.result->errorData()) << c.what;
      EXPECT_FALSE(probe.result->error()) << c.what;
    } else {
      ASSERT_TRUE(probe.result->error()) << c.what;
      EXPECT_EQ(probe.result->error()->code(), c.errorCode) << c.what;
      EXPECT_EQ(probe.result->error()->domain(), TKSDKError::kPurchaseValidationDomain);
    }
  }
  waitUntilBufferIdle();
  // The 500 is tried twice more at once, as every event is; nothing else is sent again.
  EXPECT_EQ(requests(SandboxEndpoint::ValidateAndLog).size(), cases.size() + 2);
}

// A dropped connection brings no HTTP status, so the error's code is 0 and cannot be mistaken for
// a server's answer.
TEST_F(Purchase, ValidateAndLogWithoutNetworkFailsWithCodeZero) {
  auto lib = startedFacade();
  sandbox().script(SandboxEndpoint::ValidateAndLog, SandboxAnswer::dropped());
  ResultProbe probe;
  lib->validateAndLogInAppPurchase(details(), std::nullopt, probe.completion());
  ASSERT_TRUE(probe.waitForCall());
  EXPECT_EQ(probe.result->status(), TKSDKValidateAndLogResult::kStatusFailed);
  EXPECT_EQ(probe.result->error()->code(), 0);
}

// The service may drop a kept-alive connection after it has taken the request: the check
// is not sent again by the transport (the service would count the purchase twice), and the
// app hears of the lost connection, as on a fresh connection.
TEST_F(Purchase, ADroppedKeptAliveConnectionSendsEachCheckOnce) {
  writeReceipt(kReceiptBytes);
  auto lib = startedFacade();
  waitUntilBufferIdle();

  PurchaseProbe confirmed;
  purchase(*lib, confirmed);
  ASSERT_TRUE(confirmed.waitForCall());
  ASSERT_EQ(confirmed.successes, 1);
  sandbox().scriptNext(SandboxEndpoint::ReceiptValidation, SandboxAnswer::dropped());
  PurchaseProbe dropped;
  purchase(*lib, dropped);
  ASSERT_TRUE(dropped.waitForCall());
  EXPECT_EQ(dropped.successes, 0);
  EXPECT_EQ(dropped.failures, 1);
  ASSERT_TRUE(dropped.error);
  EXPECT_EQ(dropped.error->code(), 0);
  EXPECT_EQ(requests(SandboxEndpoint::ReceiptValidation).size(), 2u);

  ResultProbe logged;
  lib->validateAndLogInAppPurchase(details(), std::nullopt, logged.completion());
  ASSERT_TRUE(logged.waitForCall());
  ASSERT_EQ(logged.result->status(), TKSDKValidateAndLogResult::kStatusConfirmed);
  sandbox().scriptNext(SandboxEndpoint::ValidateAndLog, SandboxAnswer::dropped());
  ResultProbe lost;
  lib->validateAndLogInAppPurchase(details(), std::nullopt, lost.completion());
  ASSERT_TRUE(lost.waitForCall());
  EXPECT_EQ(lost.result->status(), TKSDKValidateAndLogResult::kStatusFailed);
  ASSERT_TRUE(lost.result->error());
  EXPECT_EQ(lost.result->error()->code(), 0);
  waitUntilBufferIdle();
  EXPECT_EQ(requests(SandboxEndpoint::ValidateAndLog).size(), 2u);
}

TEST_F(Purchase, ValidateAndLogRefusalsAnswerAtOnce) {
  auto lib = startedFacade();
  const std::size_t before = purchaseRoadRequests();
  const std::string missing =
      "validateInAppPurchase cannot contain `productIdentifier` or `transactionId` or `currency` or `price` as nil";
  auto noPrice = details();
  noPrice.price = std::nullopt;
  auto emptyCurrency = details();
  emptyCurrency.currency = "";
  auto notText = details();
  notText.productId = std::string("gems\xff");
  // A missing price and an empty currency get the same message, and the byte 0xFF makes the
  // product id invalid as UTF-8.
  const std::vector<std::pair<TrakellePurchaseDetails, std::string>> cases = {
      {noPrice, missing},
      {emptyCurrency, missing},
      {notText, "validateInAppPurchase values must be UTF-8 text and JSON values. Event hasn't been sent"},
  };
  for (const auto& [purchase, message] : cases) {
    ResultProbe probe;
    lib->validateAndLogInAppPurchase(purchase, std::nullopt, probe.completion());
    ASSERT_TRUE(probe.waitForCall());
    // A refusal shares its status with a server answer that does not confirm, but it carries an
    // error, which such an answer does not.
    EXPECT_EQ(probe.result->status(), TKSDKValidateAndLogResult::kStatusNotConfirmed);
    EXPECT_EQ(probe.result->error()->localizedDescription(), message);
  }
  lib->setIsStopped(true);
  ResultProbe stopped;
  lib->validateAndLogInAppPurchase(details(), std::nullopt, stopped.completion());
  ASSERT_TRUE(stopped.waitForCall());
  EXPECT_EQ(stopped.result->error()->localizedDescription(), "`isStopped` enabled. Event hasn't been sent");
  settle();
  EXPECT_EQ(purchaseRoadRequests(), before);
}

// While the client waits for the tracking decision the purchase waits with it, and goes
// out whole, with the decision in its device data.
TEST_F(Purchase, ValidateAndLogWaitsForTheTrackingDecision) {
  auto lib = startedFacade();
  // The launch has to be finished before the wait begins, so that the count taken below holds no
  // launch traffic still on its way.
  waitUntilBufferIdle();
  lib->waitForATTUserAuthorizationWithTimeoutInterval(10);
  settle();
  const std::size_t before = purchaseRoadRequests();
  ResultProbe probe;
  lib->validateAndLogInAppPurchase(details(), std::nullopt, probe.completion());
  settle();
  // Only 1 of the 10 has passed, so the purchase is still held and the timeout cannot have
  // released it.
  advance(1);
  settle();
  EXPECT_EQ(purchaseRoadRequests(), before);
  Platform::trackingAuthorization()->setTrackingAuthorizationStatus(TrackingAuthorization::kDenied);
  // With 1.5 passed in total the timeout of 10 is still far off, so it is the decision that lets
  // the purchase go.
  advance(0.5);
  ASSERT_TRUE(probe.waitForCall());
  const auto sent = requests(SandboxEndpoint::ValidateAndLog);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].allChecksPassed()) << failedChecks(sent[0]);
  // The status was set after the purchase call, so the device data cannot have been fixed at the
  // moment of the call.
  EXPECT_EQ(*sent[0].bodyValue("device_data")->find("att"), Value(TrackingAuthorization::kDenied));
}

}  // namespace
}  // namespace trakelle
