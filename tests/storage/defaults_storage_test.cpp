#include <functional>

#include "platform/data/KeyedArchive.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKUserDefaultsStorage.h"
#include "storage_test_support.h"

namespace trakelle {
namespace {

namespace K = TKSDKStorageKey;

// The base class is constructed before these members, so its test container is in place when
// UserDefaults::standard() is called here.
class DefaultsStorageTest : public StorageTestBase {
 protected:
  // Must stay above storage_: members initialise in declaration order, and storage_ is built from
  // this pointer.
  std::shared_ptr<UserDefaults> defaults_ = UserDefaults::standard();
  TKSDKUserDefaultsStorage storage_{defaults_};
};

TEST_F(DefaultsStorageTest, FreshInstallReadsAsNothingZeroOrFalse) {
  EXPECT_EQ(storage_.launchCnt(), 0);
  EXPECT_EQ(storage_.inAppCnt(), 0);
  // The accessor answers the stored count plus one, so an absent count of 0 reads as 1.
  EXPECT_EQ(storage_.sessionCnt(), 1);  // the session running now
  // The stored form is the status plus 255, so an absent integer, 0, reads as 0 - 255 = -255 and
  // cannot be mistaken for a real status of 0.
  EXPECT_EQ(storage_.previousTrackingAuthorizationStatus(), -255);
  EXPECT_TRUE(storage_.shouldResolveDDL());
  EXPECT_FALSE(storage_.stringForKey(K::UserId));
  EXPECT_FALSE(storage_.skRules());
  EXPECT_FALSE(storage_.manualConsentData());
  EXPECT_FALSE(storage_.unarchiveForKey(K::ConversionData));
  EXPECT_FALSE(storage_.ARSSentDecryptRequest());
  EXPECT_EQ(storage_.lastSessionDuration(), 0.0);
}

// Runs the counters through one table: increment returns the new value, and the plain accessor
// must agree with it afterwards.
TEST_F(DefaultsStorageTest, CountersCountUpFromTheStoredValue) {
  struct Counter {
    std::string_view key;
    std::function<std::int64_t()> read;
    std::function<std::int64_t()> increment;
  };
  const Counter counters[] = {
      {K::Counter, [&] { return storage_.launchCnt(); }, [&] { return storage_.incrementLaunchCnt(); }},
      {K::InAppCounter, [&] { return storage_.inAppCnt(); }, [&] { return storage_.incrementInAppCnt(); }},
      {K::AdRevenueCounter, [&] { return storage_.adRevenueCnt(); }, [&] { return storage_.incrementAdRevenueCnt(); }},
      {K::AdImpressionCounter, [&] { return storage_.adImpressionCnt(); },
       [&] { return storage_.incrementAdImpressionCnt(); }},
  };
  // Nothing is stored at first, so the two increments go 0 to 1 to 2. The raw comparison then
  // shows the number sits under the expected key.
  for (const auto& counter : counters) {
    SCOPED_TRACE(counter.key);
    EXPECT_EQ(counter.increment(), 1);
    EXPECT_EQ(counter.increment(), 2);
    EXPECT_EQ(counter.read(), 2);
    EXPECT_EQ(defaults_->objectForKey(counter.key), Value(2));
  }
  // Another component may have left a counter as text; it still counts on from there.
  defaults_->setString("41", K::Counter);
  // The text replaces the 2 left by the table above; it is parsed as 41 and one is added.
  EXPECT_EQ(storage_.incrementLaunchCnt(), 42);

  // The increment returns the stored count, 1, while sessionCnt() adds the running session and
  // gives 2. The raw key holds the 1.
  EXPECT_EQ(storage_.incrementSessionCnt(), 1);
  EXPECT_EQ(storage_.sessionCnt(), 2);
  EXPECT_EQ(defaults_->integerForKey(K::RealLaunchCounter), 1);
}

TEST_F(DefaultsStorageTest, NamedAccessorsKeepTheirValuesUnderTheirKeys) {
  const Value::Dictionary rules{{"window", Value(1)}};
  struct Accessor {
    std::string_view key;
    std::function<void()> write;
    Value stored;
    std::function<Value()> read;
  };
  const Accessor accessors[] = {
      {K::LastSessionDuration, [&] { storage_.setLastSessionDuration(12); }, Value(12.0),
       [&] { return Value(storage_.lastSessionDuration()); }},
      {K::SKS2SPreviousResponseCode, [&] { storage_.setPreviousResponseStatusCode(503); }, Value(503),
       [&] { return Value(storage_.previousResponseStatusCode()); }},
      {K::SKAdConversionValue, [&] { storage_.setSKConversionValue(7); }, Value(7),
       [&] { return Value(storage_.skConversionValue()); }},
      {K::SKAdConversionError, [&] { storage_.setPreviousSKError("boom"); }, Value("boom"),
       [&] { return Value(*storage_.previousSKError()); }},
      {K::SKAdPreviousS2SMessage, [&] { storage_.setPreviousS2SMessage("msg"); }, Value("msg"),
       [&] { return Value(*storage_.previousS2SMessage()); }},
      {K::SKRules, [&] { storage_.setSKRules(rules); }, Value(rules), [&] { return Value(*storage_.skRules()); }},
      {K::InstallTimestamp, [&] { storage_.setTrakelleFirstLaunchTimestamp("1700000000.000000"); },
       Value("1700000000.000000"), [&] { return Value(*storage_.TrakelleFirstLaunchTimestamp()); }},
      {K::SKPreviousUpdateConversionValueStatus, [&] { storage_.setSKPreviousUpdateConversionValueStatus("1"); },
       Value("1"), [&] { return Value(*storage_.SKPreviousUpdateConversionValueStatus()); }},
      {K::SKS2SPreviousResponseTime, [&] { storage_.setSKS2SPreviousResponseTime("1700000000123"); },
       Value("1700000000123"), [&] { return Value(*storage_.SKS2SPreviousResponseTime()); }},
      {K::SKS2SPreviousUpdateTime, [&] { storage_.setSKS2SPreviousUpdateTime("1700000000456"); },
       Value("1700000000456"), [&] { return Value(*storage_.SKS2SPreviousUpdateTime()); }},
      {K::ARSSentDecryptRequest, [&] { storage_.setARSSentDecryptRequest(true); }, Value(true),
       [&] { return Value(storage_.ARSSentDecryptRequest()); }},
      {K::PreviousTrackingAuthorizationStatus, [&] { storage_.setPreviousTrackingAuthorizationStatus(3); }, Value(258),
       [&] { return Value(storage_.previousTrackingAuthorizationStatus() + 255); }},
  };
  for (const auto& accessor : accessors) {
    SCOPED_TRACE(accessor.key);
    accessor.write();
    EXPECT_EQ(defaults_->objectForKey(accessor.key), accessor.stored);
    EXPECT_EQ(accessor.read(), accessor.stored);
  }
  EXPECT_EQ(storage_.previousTrackingAuthorizationStatus(), 3);

  storage_.setPreviousSKError(std::nullopt);
  EXPECT_FALSE(defaults_->objectForKey(K::SKAdConversionError));

  storage_.setString("2024-01-01_120000+0000", K::FirstLaunchDate);
  EXPECT_FALSE(storage_.shouldResolveDDL());
}

TEST_F(DefaultsStorageTest, NumberReadAsTextGivesItsDecimalText) {
  storage_.setInteger(2, K::ReInstallCounter);
  EXPECT_EQ(storage_.stringForKey(K::ReInstallCounter), "2");
  storage_.setBool(false, K::IsAppClip);
  // A stored false still yields text, so a caller can use stringForKey to tell "false" from "never
  // set".
  EXPECT_EQ(storage_.stringForKey(K::IsAppClip), "0");  // present, whatever its value
}

TEST_F(DefaultsStorageTest, UserIdIsReadOnceAndThenServedFromMemory) {
  // Nothing stored: nothing is remembered, so a later value is seen.
  EXPECT_FALSE(storage_.stringForKey(K::UserId));
  defaults_->setString("first", K::UserId);
  EXPECT_EQ(storage_.stringForKey(K::UserId), "first");

  // Written past storage_, so its remembered copy is not refreshed and "first" is still served.
  defaults_->setString("from another process", K::UserId);
  EXPECT_EQ(storage_.stringForKey(K::UserId), "first");

  // A write through storage_ renews both the remembered copy and the stored value.
  storage_.setString("second", K::UserId);
  EXPECT_EQ(storage_.trakelleUID(), "second");
  EXPECT_EQ(storage_.stringForKey(K::UserId), "second");
  EXPECT_EQ(defaults_->stringForKey(K::UserId), "second");
}

TEST_F(DefaultsStorageTest, ArchivedDictionariesComeBackWithTheirNulls) {
  const Value::Dictionary conversion{{"status", Value("Organic")},
                                     {"is_first_launch", Value(false)},
                                     {"sub1", Value(nullptr)},
                                     {"cost", Value(0.25)},
                                     {"nested", Value(Value::Dictionary{{"k", Value(nullptr)}})}};
  storage_.archive(Value(conversion), K::ConversionData);
  // Property lists have no null, so the dictionary has to be kept as archived bytes, not as a
  // plain dictionary.
  ASSERT_TRUE(defaults_->dataForKey(K::ConversionData));
  EXPECT_EQ(storage_.unarchiveForKey(K::ConversionData), conversion);

  // The reader admits only dictionaries, strings, numbers and nulls, and a dictionary at
  // the top.
  const auto archived = [](const Value& root) { return Value(KeyedArchive::archivedData(root).value()); };
  // The array fails as the top object and the date as a member, though both archives are well
  // formed. The last two are not archives at all: arbitrary bytes and a plain string.
  const std::pair<const char*, Value> refused[] = {
      {"array", archived(Value(Value::Array{Value(1)}))},
      {"date inside", archived(Value(Value::Dictionary{{"d", Value::date(1)}}))},
      {"not an archive", Value::data("garbage")},
      {"text", Value("{}")},
  };
  for (const auto& [name, stored] : refused) {
    // Stored with setObject to get round archive(); it also replaces the previous value, so an
    // earlier dictionary cannot answer for this case.
    storage_.setObject(stored, K::ConversionData);
    EXPECT_FALSE(storage_.unarchiveForKey(K::ConversionData)) << name;
  }

  // A dictionary stored as such is taken as it stands.
  storage_.setDictionary(Value::Dictionary{{"plain", Value(1)}}, K::ConversionData);
  EXPECT_EQ(storage_.unarchiveForKey(K::ConversionData), (Value::Dictionary{{"plain", Value(1)}}));
}

TEST_F(DefaultsStorageTest, ManualConsentIsKeptAsAnArchiveAndSurvivesARestart) {
  const TKSDKManualConsent consent{true, false, true};
  storage_.setConsentData(consent);
  EXPECT_TRUE(defaults_->dataForKey(K::ConsentData));
  EXPECT_EQ(storage_.manualConsentData(), consent);

  // What a later process reads back from the file.
  ASSERT_TRUE(defaults_->synchronize());
  // Opening a copy under another path makes the second storage depend on the bytes on disk, which
  // is why synchronize() has to come first.
  const std::string copy = container_.directory().join("copy.plist");
  // The file functions return an error that tests true on failure, so ASSERT_FALSE demands
  // success.
  ASSERT_FALSE(FileSystem::writeFileAtomically(copy, *FileSystem::readFile(defaults_->path())));
  TKSDKUserDefaultsStorage restarted(UserDefaults::open(copy));
  EXPECT_EQ(restarted.manualConsentData(), consent);

  storage_.setConsentData(std::nullopt);
  EXPECT_FALSE(storage_.manualConsentData());
}

TEST_F(DefaultsStorageTest, DictionaryWithoutPropertyListFormIsNotStored) {
  storage_.setSKRules(Value::Dictionary{{"window", Value(1)}});
  // The null inside has no property list form, so the whole call is dropped and the earlier rules
  // stay.
  storage_.setSKRules(Value::Dictionary{{"window", Value(nullptr)}});
  EXPECT_EQ(storage_.skRules(), (Value::Dictionary{{"window", Value(1)}}));
  // A later write must still reach the file, which it could not if the null had entered the store.
  storage_.incrementLaunchCnt();
  EXPECT_EQ(persisted(defaults_->path())->at(std::string(K::Counter)), Value(1));
}

}  // namespace
}  // namespace trakelle
