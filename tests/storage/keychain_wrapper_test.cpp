/*
 * Tests the SDK's keychain wrapper, which turns strings, times and raw data into items of the
 * keychain that Platform currently holds. Storing a string or time is an add followed, if that
 * fails, by an update, and the tests pin down which of the two statuses the caller gets to see.
 * Others cover odd bytes and keys, the move of an old item to the current accessibility, and a
 * store that cannot be read. The last two replace the platform keychain with a refusing one and
 * check which keychain the factory hands out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Keychain.h"
#include "platform/base/Platform.h"
#include "storage/TKSDKKeychainFactory.h"
#include "storage/TKSDKmacOSKeychain.h"
#include "storage/TrakelleKeychainWrapper.h"
#include "support/RecordingSystemLog.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

Value::Data bytes(std::string_view text) { return Value::Data(text.begin(), text.end()); }

// Builds the query the wrapper's items must answer to: the SDK's service name with the key as
// account.
KeychainQuery clientQuery(std::string_view key, std::optional<KeychainAccessibility> accessibility = std::nullopt) {
  return KeychainQuery{"com.trakelle.sdk", bytes(key), accessibility};
}

// Each case gets its own device directory, so its own keychain.
class KeychainWrapperTest : public ::testing::Test {
 protected:
  // Installed first so that it is in place while the container and wrapper below are set up.
  std::shared_ptr<RecordingSystemLog> log_ = RecordingSystemLog::install();
  ScopedTempContainer container_;
  // Takes no keychain argument; it works on the platform's, so the container has to be declared
  // above it.
  TrakelleKeychainWrapper wrapper_;
};

TEST_F(KeychainWrapperTest, StringsAreStoredAsClientItemsAndReplaced) {
  // Starts at a value that no expected status has, so a call that forgets to write the status is
  // noticed.
  KeychainStatus status = 1;
  EXPECT_EQ(wrapper_.stringForKey("KCTrakelleRICounter", &status), std::nullopt);
  EXPECT_EQ(status, errSecItemNotFound);

  EXPECT_TRUE(wrapper_.setString("3", "KCTrakelleRICounter", &status));
  EXPECT_EQ(status, errSecSuccess);
  // Setting an existing key: the add fails, the update replaces the value.
  EXPECT_TRUE(wrapper_.setString("4", "KCTrakelleRICounter", &status));
  EXPECT_EQ(status, errSecSuccess);
  EXPECT_EQ(wrapper_.stringForKey("KCTrakelleRICounter", &status), "4");
  EXPECT_EQ(status, errSecSuccess);

  // The item carries the attributes the phone's keychain would: service, the key as
  // account, readable after the first unlock on this device only.
  Value::Data data;
  // Naming the accessibility makes the lookup fail if the item was stored with a different one.
  EXPECT_EQ(Platform::keychain()->copyMatching(
                clientQuery("KCTrakelleRICounter", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly), &data),
            errSecSuccess);
  EXPECT_EQ(data, bytes("4"));

  EXPECT_TRUE(wrapper_.removeKey("KCTrakelleRICounter", &status));
  EXPECT_EQ(status, errSecSuccess);
  EXPECT_FALSE(wrapper_.removeKey("KCTrakelleRICounter", &status)) << "nothing left to delete";
  EXPECT_EQ(status, errSecItemNotFound);
  // The status argument may be left out.
  EXPECT_EQ(wrapper_.stringForKey("KCTrakelleRICounter"), std::nullopt);
}

TEST_F(KeychainWrapperTest, TimeIntervalsAreTheDoublesLittleEndianBytes) {
  // A missing time reads as 0, the same as a stored 0; only the status can tell them apart.
  EXPECT_EQ(wrapper_.timeIntervalForKey("KCTrakelleLastInstallDate"), 0);
  ASSERT_TRUE(wrapper_.setTimeInterval(1.0, "KCTrakelleLastInstallDate"));
  // 1.0 is 0x3FF0000000000000, so with the lowest byte first F0 and 3F come last.
  EXPECT_EQ(wrapper_.dataForKey("KCTrakelleLastInstallDate"), (Value::Data{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  ASSERT_TRUE(wrapper_.setTimeInterval(1700000000.25, "KCTrakelleLastInstallDate"));
  // Exact comparison works because .25 is a power of two and the number fits a double without
  // rounding.
  EXPECT_EQ(wrapper_.timeIntervalForKey("KCTrakelleLastInstallDate"), 1700000000.25);

  // Fewer than 8 bytes: the bytes present, zeros for the rest.
  ASSERT_TRUE(wrapper_.setData(Value::Data{0, 0, 0, 0, 0, 0, 0xF0}, "short"));
  double expected = 0;
  // The seventh byte, F0, is kept and the missing eighth becomes 0. The result is 2 to the power
  // -1008, tiny but not zero, so an accessor that gave up on short data and answered 0 would fail.
  const unsigned char present[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0};
  std::memcpy(&expected, present, sizeof expected);
  EXPECT_EQ(wrapper_.timeIntervalForKey("short"), expected);
  ASSERT_TRUE(wrapper_.setData(Value::Data{}, "empty"));
  EXPECT_EQ(wrapper_.timeIntervalForKey("empty"), 0);
}

// setData only adds and updateKey only changes. Unlike setString, neither falls back on the other.
TEST_F(KeychainWrapperTest, AddAndUpdateAloneDoOnlyTheirPart) {
  KeychainStatus status = 0;
  EXPECT_FALSE(wrapper_.updateKey("k", bytes("v"), &status));
  EXPECT_EQ(status, errSecItemNotFound);
  EXPECT_TRUE(wrapper_.setData(bytes("v"), "k", &status));
  EXPECT_FALSE(wrapper_.setData(bytes("w"), "k", &status));
  EXPECT_EQ(status, errSecDuplicateItem);
  // The refused add left "v" in place; only this call changes it to "w".
  EXPECT_TRUE(wrapper_.updateKey("k", bytes("w"), &status));
  EXPECT_EQ(wrapper_.dataForKey("k"), bytes("w"));
}

TEST_F(KeychainWrapperTest, KeyWithoutUtf8FormReachesNoItem) {
  ASSERT_TRUE(wrapper_.setString("keep", "KCTrakelleRICounter"));
  // C3 opens a two-byte sequence and needs a byte from 80 to BF next; 28 is a plain "(", so this
  // is not UTF-8.
  const std::string invalid = "\xC3\x28";
  KeychainStatus status = 0;
  // Removal matters most: a query that lost its account could match other items, which is why the
  // kept counter is read again at the end.
  EXPECT_FALSE(wrapper_.removeKey(invalid, &status));
  EXPECT_EQ(status, errSecParam);
  EXPECT_FALSE(wrapper_.setString("x", invalid, &status));
  EXPECT_EQ(wrapper_.stringForKey(invalid, &status), std::nullopt);
  EXPECT_EQ(status, errSecParam);
  EXPECT_EQ(wrapper_.stringForKey("KCTrakelleRICounter"), "keep");
}

TEST_F(KeychainWrapperTest, ValueThatIsNotTextIsADecodeErrorNotAMissingItem) {
  // FF and FE occur nowhere in UTF-8, so the item is found but cannot become a string.
  ASSERT_TRUE(wrapper_.setData(Value::Data{0xFF, 0xFE}, "KCTrakelleRICounter"));
  KeychainStatus status = 0;
  EXPECT_EQ(wrapper_.stringForKey("KCTrakelleRICounter", &status), std::nullopt);
  EXPECT_EQ(status, errSecDecode);
}

TEST_F(KeychainWrapperTest, MigrationMovesTheOldCounterToTheCurrentAccessibility) {
  EXPECT_EQ(wrapper_.migrateKeychainData(), errSecSuccess) << "nothing to migrate answers 0";

  // An older client stored the counter readable "always".
  auto old = *TrakelleKeychainWrapper::prepareForKeychain("KCTrakelleRICounter");
  // The rest of the item is as the wrapper prepares it, so accessibility is the only thing that
  // hides it from the current query.
  old.accessibility = KeychainAccessibility::AlwaysThisDeviceOnly;
  old.data = bytes("2");
  ASSERT_EQ(Platform::keychain()->add(old), errSecSuccess);
  KeychainStatus status = 0;
  EXPECT_EQ(wrapper_.stringForKey("KCTrakelleRICounter", &status), std::nullopt)
      << "the current query does not reach an unmigrated item";

  EXPECT_EQ(wrapper_.migrateKeychainData(), errSecSuccess);
  EXPECT_EQ(wrapper_.stringForKey("KCTrakelleRICounter"), "2");
  // Nothing answers to the old accessibility any more, so the item was moved and not just copied.
  EXPECT_EQ(Platform::keychain()->copyMatching(
                clientQuery("KCTrakelleRICounter", KeychainAccessibility::AlwaysThisDeviceOnly), nullptr),
            errSecItemNotFound);
}

TEST_F(KeychainWrapperTest, ReinstallKeepsTheItems) {
  ASSERT_TRUE(wrapper_.setString("3", "KCTrakelleRICounter"));
  ASSERT_TRUE(wrapper_.setTimeInterval(1600000000, "KCTrakelleLastInstallDate"));

  // Copied, not referenced, because the container it comes from is replaced two steps later.
  const ContainerRoots roots = container_.container()->roots();
  ASSERT_FALSE(FileSystem::removeTree(roots.app));
  Platform::setContainer(std::make_shared<Container>(roots));

  // A new wrapper stands for the one the reinstalled app would create.
  TrakelleKeychainWrapper afterReinstall;
  EXPECT_EQ(afterReinstall.stringForKey("KCTrakelleRICounter"), "3");
  EXPECT_EQ(afterReinstall.timeIntervalForKey("KCTrakelleLastInstallDate"), 1600000000);
}

// The mended fault: the store exists but cannot be read or written. Nothing may read as
// "no item" and no write may report success.
TEST_F(KeychainWrapperTest, UnreadableKeychainGivesTheRealStatus) {
  ASSERT_TRUE(wrapper_.setString("3", "KCTrakelleRICounter"));
  const std::string store = Platform::keychain()->storePath();
  // The file has to go first, since a directory cannot be created over it.
  ASSERT_FALSE(FileSystem::removeFile(store));
  ASSERT_FALSE(FileSystem::createDirectories(store));  // unreadable, even for root

  KeychainStatus status = 0;
  EXPECT_EQ(wrapper_.stringForKey("KCTrakelleRICounter", &status), std::nullopt);
  EXPECT_EQ(status, errSecIO);
  // The returned 0 looks like a missing time; the status is what reveals the failure.
  EXPECT_EQ(wrapper_.timeIntervalForKey("KCTrakelleLastInstallDate", &status), 0);
  EXPECT_EQ(status, errSecIO);
  EXPECT_FALSE(wrapper_.setString("0", "KCTrakelleRICounter", &status));
  EXPECT_EQ(status, errSecIO);
  EXPECT_FALSE(wrapper_.setTimeInterval(1, "KCTrakelleLastInstallDate", &status));
  EXPECT_EQ(status, errSecIO);
  EXPECT_FALSE(wrapper_.removeKey("KCTrakelleRICounter", &status));
  EXPECT_EQ(status, errSecIO);
  // Migration must not answer 0, which it gives when there is nothing to move.
  EXPECT_EQ(wrapper_.migrateKeychainData(), errSecIO);
}

// A keychain that refuses with a chosen status, as the phone's does without its entitlement.
class RefusingKeychain : public Keychain {
 public:
  // The path is a placeholder: add and update are overridden and answer without touching a file.
  RefusingKeychain(KeychainStatus add, KeychainStatus update)
      : Keychain("/nonexistent", "x"), add_(add), update_(update) {}
  KeychainStatus add(const KeychainItem&) override { return add_; }
  KeychainStatus update(const KeychainQuery&, const KeychainChanges&) override { return update_; }

 private:
  KeychainStatus add_;
  KeychainStatus update_;
};

TEST(KeychainWrapperStatusTest, FailedStoreReportsTheCauseNotSuccess) {
  // The first two fields are what the keychain answers; the last two are what the wrapper must
  // return and report.
  struct Case {
    KeychainStatus add;
    KeychainStatus update;
    bool stored;
    KeychainStatus reported;
  };
  // In the first row the add succeeds, so the update's errSecIO must have no effect on the
  // outcome.
  const Case cases[] = {
      {errSecSuccess, errSecIO, true, errSecSuccess},
      {errSecDuplicateItem, errSecSuccess, true, errSecSuccess},
      // The item exists but cannot be changed: the update tells why.
      {errSecDuplicateItem, errSecNotAvailable, false, errSecNotAvailable},
      // The add failed for a reason of its own; the update's "not found" would hide it.
      {errSecMissingEntitlement, errSecItemNotFound, false, errSecMissingEntitlement},
  };
  // The platform keychain is shared by the whole process, so it is put back after the loop. The
  // loop uses only EXPECT, which does not return early and skip that step.
  const auto previous = Platform::keychain();
  for (const auto& c : cases) {
    Platform::setKeychain(std::make_shared<RefusingKeychain>(c.add, c.update));
    TrakelleKeychainWrapper wrapper;
    KeychainStatus status = 1;
    EXPECT_EQ(wrapper.setString("1", "KCTrakelleRICounter", &status), c.stored) << c.add << " " << c.update;
    EXPECT_EQ(status, c.reported) << c.add << " " << c.update;
    // Times must take the same add-then-update path as strings and report alike.
    EXPECT_EQ(wrapper.setTimeInterval(1, "KCTrakelleLastInstallDate", &status), c.stored);
    EXPECT_EQ(status, c.reported);
  }
  Platform::setKeychain(previous);
}

// Type 0 gives the real wrapper, type 1 the inert one, and the unknown type 2 a null pointer.
TEST(KeychainFactoryTest, MakesTheDeviceKeychainOrTheOneThatKeepsNothing) {
  EXPECT_NE(std::dynamic_pointer_cast<TrakelleKeychainWrapper>(TKSDKKeychainFactory::keychainWithType(0)), nullptr);
  EXPECT_EQ(TKSDKKeychainFactory::keychainWithType(2), nullptr);

  auto inert = std::dynamic_pointer_cast<TKSDKmacOSKeychain>(TKSDKKeychainFactory::keychainWithType(1));
  ASSERT_NE(inert, nullptr);
  // Writes claim success but keep nothing: after storing "5" the answer is still "0", and a time
  // reads as -2, not the 0 of a missing item.
  EXPECT_TRUE(inert->setString("5", "KCTrakelleRICounter"));
  EXPECT_EQ(inert->stringForKey("KCTrakelleRICounter"), "0");
  EXPECT_EQ(inert->dataForKey("KCTrakelleRICounter"), bytes("0"));
  EXPECT_EQ(inert->timeIntervalForKey("KCTrakelleLastInstallDate"), -2);
  EXPECT_TRUE(inert->removeKey("KCTrakelleRICounter"));
  EXPECT_TRUE(inert->updateKey("k", bytes("v")));
  EXPECT_TRUE(inert->setData(bytes("v"), "k"));
  EXPECT_TRUE(inert->setTimeInterval(3, "k"));
  EXPECT_EQ(inert->migrateKeychainData(), 0);
}

}  // namespace
}  // namespace trakelle
