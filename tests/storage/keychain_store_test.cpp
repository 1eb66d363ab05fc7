#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <thread>
#include <vector>

#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Keychain.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "support/HostileFiles.h"
#include "support/RecordingSystemLog.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

// Copies the characters without a terminating zero, so bytes("one") holds exactly three bytes.
Value::Data bytes(std::string_view text) { return Value::Data(text.begin(), text.end()); }

// Fills two of the item's fields with the same account bytes and fixes the service to "svc",
// matching what query() asks for.
KeychainItem item(std::string account, std::string data,
                  KeychainAccessibility accessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly) {
  return KeychainItem{"svc", bytes(account), bytes(account), accessibility, bytes(data)};
}

// Without an accessibility the query matches an item whatever its accessibility is.
KeychainQuery query(std::string account, std::optional<KeychainAccessibility> accessibility = std::nullopt) {
  return KeychainQuery{"svc", bytes(account), accessibility};
}

// Keeps the permission bits along with set-user-id, set-group-id and sticky, so comparing with
// 0600 also requires those three to be clear.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. If stat fails, the zeroed struct gives mode 0.
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class KeychainStoreTest : public ::testing::Test {
 protected:
  // Declared before keychain_, which takes its path, and therefore destroyed after it.
  TempDir dir_;
  Keychain keychain_{dir_.join("Keychain"), "com.example.game"};
};

TEST_F(KeychainStoreTest, AddReadUpdateRemoveAnswerThePlatformStatuses) {
  Value::Data data;
  EXPECT_EQ(keychain_.copyMatching(query("a"), &data), errSecItemNotFound);
  // The changes are a pair of optional data and optional accessibility; an absent one leaves that
  // part of the item alone.
  EXPECT_EQ(keychain_.update(query("a"), {bytes("x"), std::nullopt}), errSecItemNotFound);
  EXPECT_EQ(keychain_.remove(query("a")), errSecItemNotFound);

  ASSERT_EQ(keychain_.add(item("a", "one")), errSecSuccess);
  // Service and account identify an item; its accessibility does not.
  EXPECT_EQ(keychain_.add(item("a", "two", KeychainAccessibility::AlwaysThisDeviceOnly)), errSecDuplicateItem);
  // The refused duplicate must not have touched the stored value.
  ASSERT_EQ(keychain_.copyMatching(query("a"), &data), errSecSuccess);
  EXPECT_EQ(data, bytes("one"));

  // A query naming an accessibility only finds items that have it, until it is changed in place.
  EXPECT_EQ(keychain_.copyMatching(query("a", KeychainAccessibility::AlwaysThisDeviceOnly), nullptr),
            errSecItemNotFound);
  // The query names no accessibility, so it finds the item under its old one and can change it.
  ASSERT_EQ(keychain_.update(query("a"), {std::nullopt, KeychainAccessibility::AlwaysThisDeviceOnly}), errSecSuccess);
  ASSERT_EQ(keychain_.copyMatching(query("a", KeychainAccessibility::AlwaysThisDeviceOnly), &data), errSecSuccess);
  EXPECT_EQ(data, bytes("one")) << "changing the accessibility keeps the value";

  ASSERT_EQ(keychain_.update(query("a"), {bytes("three"), std::nullopt}), errSecSuccess);
  ASSERT_EQ(keychain_.copyMatching(query("a"), &data), errSecSuccess);
  EXPECT_EQ(data, bytes("three"));

  ASSERT_EQ(keychain_.add(item("b", "bee")), errSecSuccess);
  EXPECT_EQ(keychain_.remove(query("a")), errSecSuccess);
  EXPECT_EQ(keychain_.copyMatching(query("a"), nullptr), errSecItemNotFound);
  ASSERT_EQ(keychain_.copyMatching(query("b"), &data), errSecSuccess) << "removal takes only the matching item";
  EXPECT_EQ(data, bytes("bee"));
}

TEST_F(KeychainStoreTest, ServicesAndAppsKeepTheirOwnItems) {
  ASSERT_EQ(keychain_.add(item("a", "mine")), errSecSuccess);
  EXPECT_EQ(keychain_.copyMatching(KeychainQuery{"other", bytes("a"), std::nullopt}, nullptr), errSecItemNotFound);

  // Same directory, different identifier, hence a different store file.
  Keychain otherApp(dir_.join("Keychain"), "com.example.other");
  EXPECT_EQ(otherApp.copyMatching(query("a"), nullptr), errSecItemNotFound);
  // Success here, not errSecDuplicateItem, shows that the same service and account in another
  // app's store do not collide.
  EXPECT_EQ(otherApp.add(item("a", "theirs")), errSecSuccess);
  Value::Data data;
  ASSERT_EQ(keychain_.copyMatching(query("a"), &data), errSecSuccess);
  EXPECT_EQ(data, bytes("mine"));
}

TEST_F(KeychainStoreTest, StoreIsPrivateToTheUser) {
  ASSERT_EQ(keychain_.add(item("a", "secret")), errSecSuccess);
  EXPECT_EQ(keychain_.storePath(), dir_.join("Keychain/com.example.game.plist"));
  // Only the owner may enter the directory or read and write the file.
  EXPECT_EQ(modeOf(dir_.join("Keychain")), 0700u);
  EXPECT_EQ(modeOf(keychain_.storePath()), 0600u);
}

TEST(KeychainStoreRegistryTest, ItemsOutliveTheAppContainer) {
  ScopedTempContainer container;
  ASSERT_EQ(Platform::keychain()->add(item("KCTrakelleRICounter", "3")), errSecSuccess);
  // rfind starting at position 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(Platform::keychain()->storePath().rfind(container.container()->roots().device, 0), 0u)
      << "the keychain lives under the device directory";

  // A reinstall: the app's container goes, the device directory stays.
  ASSERT_FALSE(FileSystem::removeTree(container.container()->roots().app));
  // A new Container over the same roots stands for the reinstalled app's first launch.
  Platform::setContainer(std::make_shared<Container>(container.container()->roots()));

  Value::Data data;
  ASSERT_EQ(Platform::keychain()->copyMatching(query("KCTrakelleRICounter"), &data), errSecSuccess);
  EXPECT_EQ(data, bytes("3"));
}

TEST_F(KeychainStoreTest, UnreadableStoreIsAnErrorNotAMissingItem) {
  auto log = RecordingSystemLog::install();
  // A directory where the store file should be cannot be read, even by root.
  ASSERT_FALSE(FileSystem::createDirectories(keychain_.storePath()));

  // Answering "not found" here would let a caller conclude that the item never existed and start
  // again from nothing.
  EXPECT_EQ(keychain_.copyMatching(query("a"), nullptr), errSecIO);
  EXPECT_EQ(keychain_.add(item("a", "x")), errSecIO);
  EXPECT_EQ(keychain_.update(query("a"), {bytes("x"), std::nullopt}), errSecIO);
  EXPECT_EQ(keychain_.remove(query("a")), errSecIO);
  EXPECT_FALSE(log->linesContaining("Cannot read").empty());
}

TEST_F(KeychainStoreTest, DamagedStoreIsReportedAndNeverOverwritten) {
  auto log = RecordingSystemLog::install();
  ASSERT_FALSE(FileSystem::createDirectories(dir_.join("Keychain")));
  // Three depths of damage: no property list at all, a list whose root is an array, and a
  // dictionary whose one item carries nothing but its service.
  const std::vector<std::string> damaged{
      "not a property list",
      *toXmlPropertyList(Value::Array{}).bytes(),
      *toXmlPropertyList(Value::Dictionary{{"items", Value::Array{Value::Dictionary{{"svce", "svc"}}}}}).bytes(),
  };
  for (const auto& content : damaged) {
    ASSERT_FALSE(FileSystem::writeFileAtomically(keychain_.storePath(), content));
    EXPECT_EQ(keychain_.copyMatching(query("a"), nullptr), errSecDecode) << content;
    // An add rewrites the store from what it has read, so it has to stop when the contents cannot
    // be understood or the rest would be lost.
    EXPECT_EQ(keychain_.add(item("a", "x")), errSecDecode) << content;
    EXPECT_EQ(FileSystem::readFile(keychain_.storePath()), content) << "the damaged store stays for inspection";
  }
  EXPECT_FALSE(log->linesContaining("damaged").empty());
}

// What a broken or hostile device may leave in the store's place: the keychain answers a
// status at once and changes nothing, in its directory or elsewhere.
TEST_F(KeychainStoreTest, HostileStoreFilesAreErrorsWithoutHarm) {
  TempDir outside;
  const std::string target = outside.join("elsewhere.plist");
  ASSERT_FALSE(FileSystem::writeFileAtomically(
      target, *toXmlPropertyList(Value::Dictionary{{"version", 1}, {"items", Value::Array{}}}).bytes()));
  const auto original = FileSystem::readFile(target);
  const auto write = [](std::string bytes) {
    return [bytes](const std::string& path) { return !FileSystem::writeFileAtomically(path, bytes); };
  };
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;
    KeychainStatus status;
  };
  const Case cases[] = {
      {"nested 100000 levels", write(nestedBinaryPropertyList(100'000)), errSecDecode},
      {"fifo", [](const std::string& path) { return makeFifo(path); }, errSecIO},
      {"link", [&](const std::string& path) { return ::symlink(target.c_str(), path.c_str()) == 0; }, errSecIO},
      {"larger than any store", write(std::string((1u << 20) + 1, ' ')), errSecIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Keychain keychain(dir.path(), "com.example.game");
    ASSERT_TRUE(c.make(keychain.storePath()));
    EXPECT_EQ(keychain.copyMatching(query("a"), nullptr), c.status);
    EXPECT_EQ(keychain.add(item("a", "x")), c.status);
    EXPECT_EQ(FileSystem::readFile(target), original);
    EXPECT_EQ(FileSystem::listDirectory(dir.path()),
              (std::vector<std::string>{"com.example.game.plist", "com.example.game.plist.lock"}));
  }
}

TEST_F(KeychainStoreTest, NextChangeSweepsWhatAKilledWriterLeft) {
  ASSERT_EQ(keychain_.add(item("a", "one")), errSecSuccess);
  // The name follows the pattern of the store's own temporary files: a dot, the store's name, then
  // ".tmp-" and a suffix.
  const std::string abandoned = FileSystem::join(dir_.join("Keychain"), ".com.example.game.plist.tmp-Ab12Cd");
  ASSERT_FALSE(FileSystem::writeFileAtomically(abandoned, "half a store"));
  ASSERT_EQ(keychain_.add(item("b", "two")), errSecSuccess);
  EXPECT_FALSE(FileSystem::fileExists(abandoned));
  // The sweep must take the leftover and not the real store next to it.
  EXPECT_EQ(keychain_.copyMatching(query("a"), nullptr), errSecSuccess);
}

TEST_F(KeychainStoreTest, FailedWriteIsAnError) {
  // A file where the keychain directory should be: nothing can be written below it.
  ASSERT_FALSE(FileSystem::writeFileAtomically(dir_.join("Keychain"), "in the way"));
  EXPECT_EQ(keychain_.add(item("a", "x")), errSecIO);
  // Reading fails as well: a plain file in the directory's place is not treated as an empty
  // keychain.
  EXPECT_EQ(keychain_.copyMatching(query("a"), nullptr), errSecIO);
}

// Two adds that read the same store and write in turn would lose the first one's item. All 8 x 5 =
// 40 items must be there at the end.
TEST_F(KeychainStoreTest, ConcurrentWritersKeepEveryItem) {
  constexpr int kWriters = 8;
  constexpr int kItemsEach = 5;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is copied, since the loop variable moves on while the thread runs.
    writers.emplace_back([&, w] {
      // Each writer has a keychain of its own, as another process would.
      Keychain keychain(dir_.join("Keychain"), "com.example.game");
      for (int i = 0; i < kItemsEach; ++i) {
        EXPECT_EQ(keychain.add(item(std::to_string(w) + "-" + std::to_string(i), "v")), errSecSuccess);
      }
    });
  }
  // Joining first makes sure the writes are complete before the count is checked.
  for (auto& writer : writers) writer.join();
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kItemsEach; ++i) {
      EXPECT_EQ(keychain_.copyMatching(query(std::to_string(w) + "-" + std::to_string(i)), nullptr), errSecSuccess);
    }
  }
}

}  // namespace
}  // namespace trakelle
