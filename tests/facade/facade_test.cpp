#include <gtest/gtest.h>

#include <cerrno>

#include <filesystem>
#include <memory>

#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "platform/io/FileFaults.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Container.h"
#include "platform/storage/UserDefaults.h"
#include "storage/TKSDKUserDefaultsStorage.h"
#include "support/HostileFiles.h"
#include "facade/TKSDKPipelineBufferDelegate.h"
#include "facade/TKSDKRequestPipeline.h"
#include "platform/app/Bundle.h"
#include "platform/time/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/data/Json.h"
#include "platform/base/Platform.h"
#include "request/TKSDKEvent.h"
#include "storage/TKSDKKeychainFactory.h"
#include "storage/TKSDKStorageFactory.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "storage/TrakelleKeychainWrapper.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"
#include "trakelle/TrakelleLib.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKOperation.h"

namespace trakelle {
namespace {

// A facade over a fresh container, with no network involved.
class Facade : public ::testing::Test {
 protected:
  // The manual clock goes in before the first lib() call, so the shared instance is created under
  // it.
  void SetUp() override {
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
  }
  void TearDown() override {
    // The empty block returns once the work queued before it on the serial queue is done. This has
    // to come first, while the instance, the manual clock and the container still exist for that
    // work.
    if (lib_) TKSDKFacadeAccess::state(*lib_)->serial->sync([] {});
    lib_.reset();
    TrakelleLib::resetSDK();
    Platform::setClock(previousClock_);
  }
  // Creates the instance on first use and then holds it, so all calls in one test reach the same
  // object.
  TrakelleLib& lib() {
    if (!lib_) lib_ = TrakelleLib::shared();
    return *lib_;
  }
  TKSDKStorageProtocol& storage() { return *TKSDKFacadeAccess::state(lib())->storage; }

  // Declared first and therefore destroyed last: the directory outlives the instance that keeps
  // its stores there.
  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock_;
  std::shared_ptr<TrakelleLib> lib_;
};

TEST_F(Facade, AppIdIsNormalisedAndWarnedAbout) {
  struct Case {
    const char* given;
    const char* stored;
    bool prefixMessage;
    bool digitWarning;
  };
  const Case cases[] = {
      {"id123456", "123456", true, false},
      {"123456", "123456", false, false},
      {"12a456", "12a456", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // A new recorder for each case starts the counts at zero, so the prefix message from
    // "id123456" is not counted again for "123456".
    auto logs = RecordingLogClient::install();
    lib().setAppleAppID(c.given);
    EXPECT_EQ(lib().appleAppID(), c.stored);
    EXPECT_EQ(logs->textsContaining("`Apple ID` has been modified by removing `id` at prefix").size(),
              c.prefixMessage ? 1u : 0u);
    EXPECT_EQ(logs->textsContaining("`Apple ID` should has decimal character set").size(), c.digitWarning ? 1u : 0u);
  }
  // An empty id is ignored. The cases share one instance, so the value that must survive is the
  // one the last case stored.
  lib().setAppleAppID("");
  EXPECT_EQ(lib().appleAppID(), "12a456");
}

TEST_F(Facade, DeveloperKeyValidation) {
  auto logs = RecordingLogClient::install();
  // A key of ten characters is warned about but still stored, whereas the empty key below is
  // refused and leaves this one in place.
  lib().setTrakelleDevKey("0123456789");
  EXPECT_EQ(lib().trakelleDevKey(), "0123456789");
  EXPECT_EQ(logs->textsContaining("[SET] Trakelle SDK developer key wrong length").size(), 1u);
  lib().setTrakelleDevKey("");
  EXPECT_EQ(lib().trakelleDevKey(), "0123456789");
  EXPECT_EQ(logs->textsContaining("[SET] Trakelle SDK developer key not valid to serve").size(), 1u);
  // Lets work that the setters put on the serial queue finish before the configuration is read.
  TKSDKFacadeAccess::state(lib())->serial->sync([] {});
  EXPECT_EQ(TKSDKFacadeAccess::state(lib())->read([](const TKSDKFacadeState::Config& c) { return c.APIGateway; }), 2u);
}

TEST_F(Facade, SettersKeepOrReplaceAsTheyShould) {
  lib().setAdditionalData(Value(Value::Dictionary{{"a", 1}}));
  // No value means "leave it as it is": the dictionary set before stays.
  lib().setAdditionalData(std::nullopt);
  EXPECT_EQ(lib().customData(), Value(Value::Dictionary{{"a", 1}}));

  auto logs = RecordingLogClient::install();
  // The number is not a string, so it is dropped with one warning and the hashed list keeps a
  // single entry.
  lib().setUserEmails({Value("a@example.com"), Value(7)}, 1);
  const auto hashed = parseJson(*lib().userEmails());
  ASSERT_TRUE(hashed.ok());
  const Value* list = hashed.value()->find("sha256_el_arr");
  ASSERT_TRUE(list && list->size() == 1);
  // A SHA-256 digest has 32 bytes, written as two hex digits each: 64 characters.
  EXPECT_EQ(list->at(0)->asString()->size(), 64u);
  EXPECT_EQ(logs->textsContaining("Warning: email provided are not in the right format.").size(), 1u);
  // Unlike nullopt above, an empty list does replace the stored one. It comes out under the plain
  // key although the second argument is still 1.
  lib().setUserEmails(std::vector<Value>{}, 1);
  EXPECT_EQ(lib().userEmails(), R"({"plain_el_arr":[]})");

  // The stored flag records that the setter was used, not the value it was given, so passing false
  // sets it to true.
  lib().setIsStopped(false);
  EXPECT_TRUE(storage().boolForKey(TKSDKStorageKey::StopTrackingUsed));
  EXPECT_EQ(TKSDKFacadeAccess::state(lib())->networkBuffer->size(), 40);

  // A host the app chose survives the app id.
  lib().setHost("example.org", "pre");
  lib().setAppleAppID("123");
  EXPECT_EQ(lib().host(), "example.org");
  EXPECT_EQ(lib().hostPrefix(), "pre");
  EXPECT_TRUE(lib().isProxyManagerDisabled());
  EXPECT_EQ(lib().getSDKVersion(), "version: 6.14.3 (build 177)");
}

TEST_F(Facade, ResetGivesANewInstance) {
  auto first = TrakelleLib::shared();
  const auto uid = first->getTrakelleUID();
  EXPECT_EQ(TrakelleLib::shared(), first);
  // The test's own reference goes before the reset, so it does not keep the old instance alive.
  // The id must then come from what was stored in the container.
  first.reset();
  TrakelleLib::resetSDK();
  auto second = TrakelleLib::shared();
  EXPECT_EQ(second->getTrakelleUID(), uid);
  EXPECT_EQ(second->getOriginalTrakelleId(), uid);
  // Handed to the fixture so that TearDown drains this instance's queue too.
  lib_ = second;
}

TEST(EventValueText, EncodingRules) {
  struct Case {
    const char* name;
    std::optional<Value> values;
    TKSDKEventOptions options;
    const char* text;
  };
  // Without values, the options decide between empty text (0x100) and "null" (0x80). With 0x84
  // even a real dictionary gives "null". A comma inside a string becomes %2C while the colon
  // between key and value stays, and a date, which JSON cannot hold, gives empty text.
  const Case cases[] = {
      {"launch without values", std::nullopt, 0x100, ""},
      {"event without values", std::nullopt, 0x80, "null"},
      {"null placeholder", Value(), 0x80, "null"},
      {"ad revenue", Value(Value::Dictionary{{"a", 1}}), 0x84, "null"},
      {"comma", Value(Value::Dictionary{{"a", "x,y"}}), 0x80, "%7B%22a%22:%22x%2Cy%22%7D"},
      {"not JSON", Value(Value::Dictionary{{"d", Value::date(1)}}), 0x80, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TKSDKRequestPipeline::eventValueText(c.values, c.options), c.text);
  }
}

// Equal priorities keep their order: events go out as they were logged, and a rolled-back
// request at the head stays first among its equals.
TEST(BufferOrder, SortIsStableByPriority) {
  auto op = [](TKSDKEventOptions options, const char* id) {
    auto record = std::make_shared<TKSDKEvent>(TKSDKEvent::singleEventWithOptions(options));
    return TKSDKOperation::create(std::string(id), record, nullptr);
  };
  // 0x1900 sorts first and 0x500 second. 0x80 and 0x100 rank equal, so "launch" stays between "a"
  // and "b", where it was inserted.
  TKSDKBufferProtocol::Elements elements{op(0x80, "retried"), op(0x80, "a"), op(0x100, "launch"),
                                         op(0x1900, "first"), op(0x80, "b"), op(0x500, "asa")};
  TKSDKPipelineBufferDelegate::sortElements(elements);
  std::vector<std::string> order;
  for (const auto& element : elements) order.push_back(element->operationId());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "asa", "retried", "a", "launch", "b"}));

  // Requests that cannot go yet fall behind everything that can, the launch that would make
  // them ready included.
  TKSDKPipelineBufferDelegate::sortElements(elements, [](const TKSDKOperation& operation) {
    // True means the request can go. Sorting starts from the order checked above; "asa" and
    // "retried" move to the back, and "asa" stays ahead there because priority still counts within
    // each group.
    return operation.operationId() != "retried" && operation.operationId() != "asa";
  });
  order.clear();
  for (const auto& element : elements) order.push_back(element->operationId());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "launch", "b", "asa", "retried"}));
}

class Identity : public ::testing::Test {
 protected:
  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Read while the fixture is constructed, which is before SetUp installs the manual clock.
  std::shared_ptr<Clock> previousClock_ = Platform::clock();
  std::shared_ptr<TKSDKStorageProtocol> storage_ = TKSDKStorageFactory::defaultStorage();
  std::shared_ptr<TKSDKKeychainProtocol> keychain_ = TKSDKKeychainFactory::keychainWithType(0);
  // Built from the two members above, so it must stay declared after them.
  TKSDKIdentity identity_{storage_, keychain_};

  void SetUp() override { Platform::setClock(clock_); }
  void TearDown() override { Platform::setClock(previousClock_); }
};

TEST_F(Identity, UidDigits) {
  EXPECT_EQ(TKSDKIdentity::uidDigits(std::string("AB12-C3")), "123");
  // The input holds nine digits, 1 to 9; the result stops after seven.
  EXPECT_EQ(TKSDKIdentity::uidDigits(std::string("12345678-9ABC")), "1234567");
  EXPECT_EQ(TKSDKIdentity::uidDigits(std::nullopt), "1");
  // Seven zeros would be the plain result here; the test requires some other, non-empty text
  // instead.
  const auto random = TKSDKIdentity::uidDigits(std::string("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(random.empty());
  EXPECT_NE(random, "0000000");
}

// The three steps build on each other: each call to resolve starts from the counters that the step
// before left behind.
TEST_F(Identity, ReinstallCounterResolution) {
  const std::string key = TrakelleKeychainWrapper::kReinstallCounterKey;
  identity_.resolveOriginalTrakelleID();  // fresh install
  EXPECT_EQ(keychain_->stringForKey(key), "0");
  EXPECT_EQ(storage_->integerForKey(TKSDKStorageKey::ReInstallCounter), 0);

  storage_->removeKey(TKSDKStorageKey::ReInstallCounter);  // the app came back, the keychain stayed
  // A counter in the keychain but none in the storage is taken as a reinstall: 3 becomes 4 and is
  // written to both.
  keychain_->setString("3", key);
  identity_.resolveOriginalTrakelleID();
  EXPECT_EQ(keychain_->stringForKey(key), "4");
  EXPECT_EQ(storage_->integerForKey(TKSDKStorageKey::ReInstallCounter), 4);

  // The other way round is not a reinstall: the storage's 4 is copied back to the keychain without
  // being raised.
  keychain_->removeKey(key);  // the defaults came back without the keychain
  identity_.resolveOriginalTrakelleID();
  EXPECT_EQ(keychain_->stringForKey(key), "4");
  const auto backup = storage_->dictionaryForKey(TKSDKStorageKey::BackupInfo);
  ASSERT_TRUE(backup);
  // The backup's count is 0 although the counter has reached 4, so the two must not be taken for
  // the same number.
  EXPECT_EQ(backup->at("cnt"), Value(0));
}

// An installation whose store cannot be read must not count as reinstalled (nor get a new
// id that would replace its own once the store reads again).
TEST_F(Identity, UnreadableStoreMovesNoReinstallCounter) {
  const std::string key = TrakelleKeychainWrapper::kReinstallCounterKey;
  const std::string path = container_.directory().join("unreadable.plist");
  // A named pipe stands where the plist file should be, which leaves the store unreadable; the
  // assertion on isReadable() confirms that before the real check.
  ASSERT_TRUE(makeFifo(path));
  auto unreadable = std::make_shared<TKSDKUserDefaultsStorage>(UserDefaults::open(path));
  ASSERT_FALSE(unreadable->isReadable());
  keychain_->setString("3", key);

  // To the identity this looks like the reinstall case above, with 3 in the keychain and no
  // counter in the storage. Only the store's readability differs, and it must keep the 3 from
  // becoming 4.
  TKSDKIdentity(unreadable, keychain_).resolveOriginalTrakelleID();
  EXPECT_EQ(keychain_->stringForKey(key), "3");
  EXPECT_FALSE(unreadable->stringForKey(TKSDKStorageKey::ReInstallCounter));
}

// The keychain stands in for a store that could not keep the installation's launch, and
// only for that installation: a reinstall (a new container, the keychain kept) is not
// mistaken for a later launch, and with a working store the keychain is left alone.
TEST_F(Identity, KeychainKeepsTheLaunchOnlyForThisInstallationsFullStore) {
  using Mark = TKSDKIdentity::LaunchMark;
  const std::string counterKey = TrakelleKeychainWrapper::kReinstallCounterKey;
  storage_->setTrakelleFirstLaunchTimestamp("1.0");
  identity_.keepLaunchMark(Mark::firstLaunch);
  EXPECT_FALSE(keychain_->stringForKey("KCTrakelleFirstLaunchUID"));
  EXPECT_FALSE(identity_.remembersLaunchMark(Mark::firstLaunch));

  keychain_->setString("1700000000000-1234567", "KCTrakelleFirstLaunchUID");  // an earlier installation's
  EXPECT_FALSE(identity_.remembersLaunchMark(Mark::firstLaunch));

  FileFaults::failUnder(container_.container()->roots().app, ENOSPC);
  storage_->setDictionary(Value::Dictionary{{"error", "x"}}, TKSDKStorageKey::SearchAdsAttribution);
  identity_.keepLaunchMark(Mark::searchAdsLaunch);
  identity_.keepLaunchMark(Mark::firstLaunch);
  FileFaults::disarm();
  EXPECT_EQ(keychain_->stringForKey("KCTrakelleFirstLaunchUID"), identity_.getTrakelleUID());
  EXPECT_TRUE(identity_.remembersLaunchMark(Mark::firstLaunch));
  EXPECT_TRUE(identity_.remembersLaunchMark(Mark::searchAdsLaunch));

  // The store lost its counter with the rest: this installation's own, not a reinstall.
  keychain_->setString("2", counterKey);
  storage_->removeKey(TKSDKStorageKey::ReInstallCounter);
  identity_.resolveOriginalTrakelleID();
  EXPECT_EQ(keychain_->stringForKey(counterKey), "2");
  EXPECT_EQ(storage_->integerForKey(TKSDKStorageKey::ReInstallCounter), 2);
}

// A first start on a full container whose first launch was never answered leaves the
// counter in the keychain only; the next start of the same installation (the store read
// from disk again, as empty as before) is no reinstall.
TEST_F(Identity, FullContainerStartsMoveNoReinstallCounter) {
  const std::string key = TrakelleKeychainWrapper::kReinstallCounterKey;
  FileFaults::failUnder(container_.container()->roots().app, ENOSPC);
  struct Disarm {
    ~Disarm() { FileFaults::disarm(); }
  } disarm;
  identity_.resolveOriginalTrakelleID();
  ASSERT_EQ(keychain_->stringForKey(key), "0");
  for (int start = 2; start <= 3; ++start) {
    storage_->removeKey(TKSDKStorageKey::ReInstallCounter);  // what the full disk did not keep
    identity_.resolveOriginalTrakelleID();
    EXPECT_EQ(keychain_->stringForKey(key), "0") << "start " << start;
    EXPECT_EQ(storage_->integerForKey(TKSDKStorageKey::ReInstallCounter), 0);
  }
  // A reinstall (the counter another installation's) still counts.
  FileFaults::disarm();
  keychain_->setString("1700000000000-1234567", "KCTrakelleRICounterUID");
  storage_->removeKey(TKSDKStorageKey::ReInstallCounter);
  identity_.resolveOriginalTrakelleID();
  EXPECT_EQ(keychain_->stringForKey(key), "1");
}

// The keychain outlives the app and any other writer of it: a stand-in UID is taken only in
// the form this client writes, and anything else is removed and reported, not sent.
TEST_F(Identity, KeychainStandInUidIsTakenOnlyInTheUidsForm) {
  const std::string key = "KCTrakelleStandInUID";
  struct Case {
    const char* name;
    std::string value;
    bool taken;
  };
  const Case cases[] = {
      {"as written", "1799090023030-1234567", true},      {"fewer digits", "1799090023030-1", true},
      {"no vendor digits", "1799090023030-", true},       {"query text", "x&uid=evil&app_id=id666#?%zz", false},
      {"eight digits", "1799090023030-12345678", false},  {"no milliseconds", "-1234567", false},
      {"no hyphen", "17990900230301234567", false},       {"two hyphens", "1799090023030-12-34", false},
      {"huge", std::string(64000, '1') + "-1", false},    {"trailing newline", "1799090023030-1234567\n", false},
      {"not UTF-8", std::string("1\xff-\xfe", 4), false},
  };
  const auto container = FileSystem::identity(container_.container()->containerDirectory());
  ASSERT_TRUE(container);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = RecordingLogClient::install();
    ASSERT_TRUE(keychain_->setString(*container, "KCTrakelleStandInContainer"));
    ASSERT_TRUE(keychain_->setString(c.value, key));
    const auto taken = identity_.keptStandInUid();
    if (c.taken) {
      EXPECT_EQ(taken, c.value);
      EXPECT_EQ(keychain_->stringForKey(key), c.value);
      EXPECT_TRUE(log->textsContaining("stand-in UID").empty());
    } else {
      EXPECT_FALSE(taken);
      KeychainStatus status = errSecSuccess;
      keychain_->stringForKey(key, &status);
      EXPECT_EQ(status, errSecItemNotFound) << "the item should be gone";
      EXPECT_EQ(log->textsContaining("stand-in UID is not one this client writes").size(), 1u);
    }
  }
  keychain_->removeKey(key);
  EXPECT_FALSE(identity_.keptStandInUid());
}

// Deleting the app frees the disk its stand-in was kept for; the next installation, in a
// new container, is a reinstall and must not take the old UID.
TEST_F(Identity, KeychainStandInUidIsTakenOnlyInItsOwnContainer) {
  const std::string key = "KCTrakelleStandInUID";
  const std::string containerKey = "KCTrakelleStandInContainer";
  const std::string uid = "1799090023030-1234567";
  const auto here = FileSystem::identity(container_.container()->containerDirectory());
  ASSERT_TRUE(here);
  TempDir elsewhere;
  const auto there = FileSystem::identity(elsewhere.path());
  ASSERT_TRUE(there);
  ASSERT_NE(here, there);

  struct Case {
    const char* name;
    std::optional<std::string> keptFor;
    bool taken;
  };
  const Case cases[] = {
      {"this container", here, true}, {"another container", there, false}, {"none said", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = RecordingLogClient::install();
    keychain_->removeKey(containerKey);
    if (c.keptFor) {
      ASSERT_TRUE(keychain_->setString(*c.keptFor, containerKey));
    }
    ASSERT_TRUE(keychain_->setString(uid, key));
    EXPECT_EQ(identity_.keptStandInUid(), c.taken ? std::optional<std::string>(uid) : std::nullopt);
    EXPECT_EQ(keychain_->stringForKey(key).has_value(), c.taken);
    EXPECT_EQ(keychain_->stringForKey(containerKey).has_value(), c.taken);
    EXPECT_EQ(log->textsContaining("kept for another container").size(), c.taken ? 0u : 1u);
  }
}

TEST_F(Identity, DatesOfLaunchesAndVersions) {
  EXPECT_EQ(identity_.getTimePassedSinceLastLaunch(), -1);
  clock_->advance(42.4);
  EXPECT_EQ(identity_.getTimePassedSinceLastLaunch(), 42);
  // The device's date moved back an hour: no negative time goes out, and the next launch
  // counts from the date as it is now.
  clock_->setNow(clock_->now() - 3600);
  EXPECT_EQ(identity_.getTimePassedSinceLastLaunch(), 0);
  clock_->advance(10);
  EXPECT_EQ(identity_.getTimePassedSinceLastLaunch(), 10);

  storage_->setDictionary(Value::Dictionary{{"is_first_launch", true}}, TKSDKStorageKey::ConversionData);
  EXPECT_EQ(identity_.getVersionUpdateDate("1.0", "d1"), "d1");
  EXPECT_EQ(identity_.getVersionUpdateDate("1.0", "d2"), "d1");
  EXPECT_EQ(identity_.getVersionUpdateDate("1.1", "d3"), "d3");
  EXPECT_EQ(storage_->dictionaryForKey(TKSDKStorageKey::ConversionData)->at("is_first_launch"), Value(false));

  const auto first = identity_.getFirstLaunchDate();
  clock_->advance(3600);
  EXPECT_EQ(identity_.getFirstLaunchDate(), first);
}

}  // namespace
}  // namespace trakelle
