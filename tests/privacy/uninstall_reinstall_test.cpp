#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/data/Json.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/storage/UserDefaults.h"
#include "privacy/TKSDKReinstallDetection.h"
#include "privacy/TKSDKUninstallRegistration.h"
#include "privacy/TKSDKiAdClient.h"
#include "request/TKSDKRouter.h"
#include "storage/TKSDKKeychainFactory.h"
#include "storage/TKSDKKeychainProtocol.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKUserDefaultsStorage.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"
#include "tracking_test_support.h"
#include "transport/TKSDKHTTPClientProtocol.h"

namespace trakelle {
namespace {

// Keeps the background uploads it is handed; nothing else is expected of it here.
class UploadRecorder final : public TKSDKHTTPClientProtocol {
 public:
  struct Upload {
    std::string url;
    std::string body;
  };
  std::shared_ptr<URLSessionTask> requestWithURL(URLProvider, RequestBuilder, std::string_view,
                                                 std::optional<Value::Dictionary>, std::int64_t, bool, bool,
                                                 RequestCompletion) override {
    // Registration must use the background upload, so an ordinary request or an event fails the
    // test, though without stopping it.
    ADD_FAILURE() << "unexpected request";
    return nullptr;
  }
  void sendEvent(TKSDKEvent&, const TKSDKRouter&, std::string_view, std::string_view, EventCompletion) override {
    ADD_FAILURE() << "unexpected event";
  }
  void sendRequestWithConfiguration(const URL& url, std::string_view data) override {
    std::lock_guard guard(mutex_);
    // The data arrives as a view, so it is copied into a string that can outlive the call.
    uploads_.push_back({url.absoluteString(), std::string(data)});
  }
  void sendEncryptedRequestWith(const URL&, std::string_view, std::string_view) override {}
  std::shared_ptr<URLSessionTask> createWaypath(std::optional<URL>, std::int64_t, std::optional<std::string>,
                                                std::optional<std::string>, std::optional<Value>,
                                                WaypathCompletion) override {
    return nullptr;
  }
  std::vector<Upload> uploads() {
    std::lock_guard guard(mutex_);
    return uploads_;
  }

 private:
  std::mutex mutex_;
  std::vector<Upload> uploads_;
};

// Each byte gives two digits, with a leading zero where needed: 0x0A becomes 0a, and 10'000 bytes
// become 20'000 characters.
TEST(UninstallTokenTest, TokenTextIsLowerCaseHexOfEveryByte) {
  EXPECT_EQ(TKSDKUninstallRegistration::tokenText({}), "");
  const std::vector<std::uint8_t> token{0x0A, 0xFF};
  EXPECT_EQ(TKSDKUninstallRegistration::tokenText(token), "0aff");
  const std::vector<std::uint8_t> large(10'000, 0xAB);
  const std::string text = TKSDKUninstallRegistration::tokenText(large);
  EXPECT_EQ(text.size(), 20'000u);
  // With every byte 0xAB, a character other than a or b would reveal filler or an ellipsis within
  // the text, which the length alone might not.
  EXPECT_EQ(text.find_first_not_of("ab"), std::string::npos);
}

class UninstallRegistrationTest : public ::testing::Test {
 protected:
  ScopedTempContainer container;
  ScopedPhone phone{"17.5"};
  std::shared_ptr<DispatchQueue> serial = DispatchQueue::serial("test.serial");
  std::shared_ptr<TKSDKUserDefaultsStorage> storage =
      std::make_shared<TKSDKUserDefaultsStorage>(UserDefaults::open(container.directory().join("client.plist")));
  std::shared_ptr<UploadRecorder> client = std::make_shared<UploadRecorder>();
  TKSDKUninstallRegistration::Inputs inputs = [] {
    TKSDKUninstallRegistration::Inputs in;
    in.devKey = "devKey-123456789";
    in.appleAppID = "123456789";
    in.uid = "1700000000000-1234567";
    in.installDate = "2023-11-14_221320+0000";
    in.route = std::make_shared<TKSDKRouter>(TKSDKRouter::withAppleId("123456789"));
    return in;
  }();
  std::shared_ptr<TKSDKiAdClient> iAdClient = TKSDKiAdClient::make();
  std::shared_ptr<TKSDKUninstallRegistration> registration =
      TKSDKUninstallRegistration::make(serial, storage, client, iAdClient, [this] { return std::optional(inputs); });

  // Lets the registration's delay pass and the serial queue run what it set off.
  void pass() {
    phone.clock().advance(TKSDKUninstallRegistration::kDelaySeconds);
    // The queue is serial, so this empty block returns once the work queued before it has run.
    // Syncing before the clock is advanced would wait for nothing, because the delay would not
    // have passed yet.
    serial->sync([] {});
  }
};

TEST_F(UninstallRegistrationTest, EmptyTokenAndStoppedClientSendNothing) {
  auto log = RecordingLogClient::install();
  registration->registerUninstall({});
  // The delay is run out here as well, so that an upload merely postponed would be caught.
  pass();
  inputs.isStopped = true;
  const std::vector<std::uint8_t> token{1, 2, 3};
  registration->registerUninstall(token);
  pass();
  EXPECT_TRUE(client->uploads().empty());
  EXPECT_EQ(storage->stringForKey(TKSDKStorageKey::DeviceToken), std::nullopt);
  // One line for two attempts: the stopped client logs its refusal, while the empty token is
  // dropped without this message.
  EXPECT_EQ(log->textsContaining("`isStopped` enabled. Ignoring new uninstall token").size(), 1u);
}

TEST_F(UninstallRegistrationTest, LargeTokenIsSentWhole) {
  const std::vector<std::uint8_t> token(10'000, 0x5A);
  registration->registerUninstall(token);
  EXPECT_TRUE(client->uploads().empty());  // not before the delay
  pass();
  const auto uploads = client->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].url.find("/api/v6.14/iosevent?buildnumber=6.14.3&app_id=123456789"), std::string::npos);
  const auto body = parseJson(uploads[0].body);
  // An ASSERT, because the next line dereferences the parsed value.
  ASSERT_TRUE(body);
  const auto& entries = *body.value()->getIf<Value::Dictionary>();
  // 10'000 bytes at two digits each, so a shortened token would show here.
  EXPECT_EQ(entries.at("devicetoken").asString()->size(), 20'000u);
  EXPECT_EQ(entries.at("OriginalTrakelleId"), entries.at("uid"));
  // What is stored is the hex text that was sent, not the raw bytes.
  EXPECT_EQ(storage->stringForKey(TKSDKStorageKey::DeviceToken), entries.at("devicetoken").asString());
}

// A token handed over before the app's identity is known must not be written down as
// registered: the same token later would be ignored for good.
TEST_F(UninstallRegistrationTest, TokenGivenBeforeTheKeyAndAppIdWaitsForThem) {
  auto log = RecordingLogClient::install();
  inputs.devKey.clear();
  inputs.appleAppID.clear();
  inputs.route = std::make_shared<TKSDKRouter>();
  const std::vector<std::uint8_t> token{0x0A, 0xFF};
  registration->registerUninstall(token);
  pass();
  EXPECT_TRUE(client->uploads().empty());
  EXPECT_EQ(storage->stringForKey(TKSDKStorageKey::DeviceToken), std::nullopt);

  // Only the key: still waiting.
  inputs.devKey = "devKey-123456789";
  registration->didSetAppIdentity();
  serial->sync([] {});
  EXPECT_TRUE(client->uploads().empty());

  inputs.appleAppID = "123456789";
  inputs.route = std::make_shared<TKSDKRouter>(TKSDKRouter::withAppleId("123456789"));
  registration->didSetAppIdentity();
  serial->sync([] {});
  auto uploads = client->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].url.find("iosevent?buildnumber=6.14.3&app_id=123456789"), std::string::npos);
  EXPECT_NE(uploads[0].body.find("\"devkey\":\"devKey-123456789\""), std::string::npos);
  EXPECT_EQ(storage->stringForKey(TKSDKStorageKey::DeviceToken), "0aff");

  // Registered now, so the same token again is the one that is ignored; a later identity
  // call sends nothing more.
  registration->registerUninstall(token);
  pass();
  registration->didSetAppIdentity();
  serial->sync([] {});
  EXPECT_EQ(client->uploads().size(), 1u);
  EXPECT_EQ(log->textsContaining("Uninstall token didn't change. Ignoring new token").size(), 1u);
}

// The identifier answer may wait for the tracking decision; a host that stops the client
// meanwhile has said that nothing may leave it.
TEST_F(UninstallRegistrationTest, StoppedWhileWaitingForTheTrackingDecisionSendsNothing) {
  auto log = RecordingLogClient::install();
  iAdClient->setQueue(serial);
  iAdClient->addAdvertisingIdentifierObserverWithTimeoutInterval(60);
  serial->sync([] {});
  serial->sync([] {});
  const std::vector<std::uint8_t> token{0x0C};
  registration->registerUninstall(token);
  pass();
  EXPECT_TRUE(client->uploads().empty());  // held for the decision

  inputs.isStopped = true;
  phone.clock().advance(60);
  serial->sync([] {});
  serial->sync([] {});
  EXPECT_FALSE(iAdClient->timerIsValid());
  EXPECT_TRUE(client->uploads().empty());
  EXPECT_EQ(storage->stringForKey(TKSDKStorageKey::DeviceToken), std::nullopt);
  EXPECT_EQ(log->textsContaining("`isStopped` enabled. Ignoring new uninstall token").size(), 1u);
}

// A token that waits for the key and the app id was given before the host stopped the
// client: it is not thrown away when they arrive during the stop, but goes once the
// switch is released.
TEST_F(UninstallRegistrationTest, WaitingTokenGoesOnceConfiguredAndNoLongerStopped) {
  inputs.devKey.clear();
  inputs.appleAppID.clear();
  inputs.route = std::make_shared<TKSDKRouter>();
  const std::vector<std::uint8_t> token{0x0D};
  registration->registerUninstall(token);
  pass();

  inputs.isStopped = true;
  inputs.devKey = "devKey-123456789";
  inputs.appleAppID = "123456789";
  inputs.route = std::make_shared<TKSDKRouter>(TKSDKRouter::withAppleId("123456789"));
  registration->didSetAppIdentity();
  serial->sync([] {});
  EXPECT_TRUE(client->uploads().empty());

  inputs.isStopped = false;
  registration->didReleaseStopSwitch();
  serial->sync([] {});
  const auto uploads = client->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find("\"devicetoken\":\"0d\""), std::string::npos);
  EXPECT_EQ(storage->stringForKey(TKSDKStorageKey::DeviceToken), "0d");
}

// Builds two bodies from the same storage, one with default settings and one with the options set,
// to show which keys are left out and which are sent even when they have nothing to tell.
TEST(UninstallBodyTest, OptionalKeysFollowTheSettings) {
  ScopedTempContainer container;
  TKSDKUserDefaultsStorage storage(UserDefaults::open(container.directory().join("client.plist")));
  // The counter is read from storage, not from the settings, so it appears even in the plain body.
  storage.setInteger(2, TKSDKStorageKey::ReInstallCounter);
  TKSDKUninstallRegistration::Inputs plain;
  TKSDKUninstallRegistration::Inputs everything;
  everything.anonymizeUser = true;
  everything.disableIDFVCollection = true;
  everything.customerUserID = "player-7";
  everything.useUninstallSandbox = true;
  everything.consentData = Value(Value::Dictionary{{"manual", Value::Dictionary{{"gdpr_applies", false}}}});
  TKSDKIdentifierAnswer before14;
  // There is no authorization status before iOS 14, so att_status is left out of the body instead
  // of carrying this marker.
  before14.status = TKSDKiAdClient::kStatusBeforeIOS14;
  TKSDKIdentifierAnswer decided;
  decided.status = 3;
  decided.identifier = "AD-ID";

  const auto a = TKSDKUninstallRegistration::body("0aff", plain, before14, storage);
  for (const char* absent : {"idfv_optout", "appUID", "deviceTrackingDisabled", "att_status", "consent_data"}) {
    EXPECT_FALSE(a.contains(absent)) << absent;
  }
  // These keys are present without any option set: a missing identifier is sent as empty text and
  // a setting that is off as false.
  EXPECT_EQ(a.at("advertiserId"), Value(""));
  EXPECT_EQ(a.at("useDevelopment"), Value(false));
  EXPECT_EQ(a.at("reInstallCounter"), Value(2));

  const auto b = TKSDKUninstallRegistration::body("0aff", everything, decided, storage);
  EXPECT_EQ(b.at("idfv_optout"), Value(true));
  // Opting out drops the vendor identifier itself, besides sending the flag.
  EXPECT_FALSE(b.contains("vendorId"));
  EXPECT_EQ(b.at("appUID"), Value("player-7"));
  // Sent as the text "true", unlike idfv_optout and useDevelopment, which are real booleans. The
  // two forms are not interchangeable in these comparisons.
  EXPECT_EQ(b.at("deviceTrackingDisabled"), Value("true"));
  EXPECT_EQ(b.at("att_status"), Value(3));
  EXPECT_EQ(b.at("advertiserId"), Value("AD-ID"));
  EXPECT_EQ(b.at("useDevelopment"), Value(true));
  EXPECT_EQ(b.at("consent_data"), *everything.consentData);
}

// The stored date after an answer, from a stored 1600000000.
TEST(ReinstallAnswerTest, OnlyASuccessChangesTheStoredDate) {
  constexpr double kStored = 1'600'000'000;
  constexpr double kRemoved = 0;
  struct Case {
    const char* name;
    int status;
    const char* body;  // nullptr: no answer body
    double expected;
  };
  const Case cases[] = {
      {"a number", 200, R"({"attribution":{"last_install_date":1690000000}})", 1'690'000'000},
      {"numeric text", 200, R"({"attribution":{"last_install_date":"1690000000.5"}})", 1'690'000'000.5},
      {"empty attribution", 200, R"({"attribution":{}})", kRemoved},
      {"no attribution", 200, R"({})", kRemoved},
      {"empty date", 200, R"({"attribution":{"last_install_date":""}})", kRemoved},
      {"server error", 500, R"({"errors":["unavailable"]})", kStored},
      {"refused", 401, R"({"errors":["signature"]})", kStored},
      {"attribution of the wrong type", 200, R"({"attribution":"yesterday"})", kRemoved},
      {"attribution as an array", 200, R"({"attribution":[{"last_install_date":1690000000}]})", kRemoved},
      {"text with spaces around", 200, R"({"attribution":{"last_install_date":" 1690000000 "}})", 1'690'000'000},
      {"text with a line end", 200, R"({"attribution":{"last_install_date":"1690000000\n"}})", 1'690'000'000},
      {"text with a sign", 200, R"({"attribution":{"last_install_date":"+1690000000"}})", 1'690'000'000},
      {"text with two signs", 200, R"({"attribution":{"last_install_date":"+-5"}})", kStored},
      {"text with an exponent", 200, R"({"attribution":{"last_install_date":"1.69e9"}})", 1'690'000'000},
      {"date that is no number", 200, R"({"attribution":{"last_install_date":"soon"}})", kStored},
      {"date in an array", 200, R"({"attribution":{"last_install_date":[1]}})", kStored},
      {"date as a boolean", 200, R"({"attribution":{"last_install_date":true}})", kStored},
      {"no answer body", 200, nullptr, kStored},
  };
  ScopedTempContainer container;
  auto keychain = TKSDKKeychainFactory::keychainWithType(0);
  const std::string key(TKSDKStorageKey::KeychainLastInstallDate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keychain->setTimeInterval(kStored, key));
    std::optional<Value::Dictionary> result;
    if (c.body) result = *parseJson(c.body).value()->getIf<Value::Dictionary>();
    TKSDKReinstallDetection::handleAnswer(result, Value::Dictionary{{"statusCode", c.status}}, std::nullopt, *keychain);
    EXPECT_EQ(keychain->timeIntervalForKey(key), c.expected);
  }
}

TEST(ReinstallRequestTest, BodyCarriesWholeSecondsAndTheStoredDate) {
  // The current time is rounded, not cut: 1'700'000'000.6 becomes 1'700'000'001, while the stored
  // date keeps its .25. The app id gains its id prefix in the body, though it is passed in bare,
  // as it is to the signature.
  EXPECT_EQ(TKSDKReinstallDetection::body(1'700'000'000.6, "42", "uid-1", 1'600'000'000.25),
            (Value::Dictionary{{"app_id", "id42"},
                               {"trakelle_id", "uid-1"},
                               {"current_date", 1'700'000'001},
                               {"attribution", Value::Dictionary{{"last_install_date", 1'600'000'000.25}}}}));
  // The signature covers every part: changing any one changes it.
  const auto signature = TKSDKReinstallDetection::signature(1'700'000'001, "42", "uid-1", "key");
  // The base signature uses the whole second that the body above carries, not the fractional time.
  EXPECT_EQ(signature.size(), 64u);
  // Each call differs from the base in one argument, so a part left out of the signature would
  // show up as an equal pair.
  EXPECT_NE(signature, TKSDKReinstallDetection::signature(1'700'000'002, "42", "uid-1", "key"));
  EXPECT_NE(signature, TKSDKReinstallDetection::signature(1'700'000'001, "43", "uid-1", "key"));
  EXPECT_NE(signature, TKSDKReinstallDetection::signature(1'700'000'001, "42", "uid-2", "key"));
  EXPECT_NE(signature, TKSDKReinstallDetection::signature(1'700'000'001, "42", "uid-1", "other"));
}

}  // namespace
}  // namespace trakelle
