#include "storage/TKSDKAppGroupStorage.h"
#include "storage/TKSDKStorageFactory.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKUserDefaultsStorage.h"
#include "storage_test_support.h"

namespace trakelle {
namespace {

namespace K = TKSDKStorageKey;

constexpr const char* kExceptionLabel = "TKSDKStorageFactory_storageWithSuiteName";

class StorageFactoryTest : public StorageTestBase {
 protected:
  std::string groupFile() const {
    return container_.directory().join(std::string("groups/") + kGroup + "/Library/Preferences/" + kGroup + ".plist");
  }
  std::string standardFile() const {
    return container_.directory().join(std::string("app/Library/Preferences/") + kBundleIdentifier + ".plist");
  }
  // Another app of the same group: its own container, the same group root.
  void becomeAnotherApp(const std::string& name) {
    const auto& roots = container_.container()->roots();
    Platform::setContainer(
        std::make_shared<Container>(ContainerRoots{container_.directory().join(name), roots.device, roots.groups}));
    Platform::setStandardUserDefaults(nullptr);
  }
};

TEST_F(StorageFactoryTest, WithoutAppGroupEveryValueLivesInTheStandardDefaultsOnly) {
  auto storage = TKSDKStorageFactory::defaultStorage();
  // The concrete type shows which kind of store the factory chose.
  ASSERT_TRUE(dynamic_cast<TKSDKUserDefaultsStorage*>(storage.get()));
  storage->incrementLaunchCnt();
  storage->setString("uid", K::UserId);
  storage.reset();

  EXPECT_EQ(persisted(standardFile())->at(std::string(K::Counter)), Value(1));
  // Without a group name not even the groups directory may be created.
  EXPECT_FALSE(FileSystem::fileExists(container_.directory().join("groups")));
}

TEST_F(StorageFactoryTest, FullAppSeedsTheSuiteOnceAndThenWritesBothStores) {
  auto standard = UserDefaults::standard();
  standard->setString("uid-1", K::UserId);
  standard->setInteger(4, K::Counter);
  standard->setString("kept here", K::SKAdPreviousS2SMessage);  // not migrated
  standard->setBool(true, K::ReadyToSendEvents);                // not migrated
  auto suite = UserDefaults::suite(kGroup);
  suite->setString("stale", K::DeviceToken);  // absent in the source: cleared

  std::int8_t status = 0;
  auto storage = TKSDKStorageFactory::storageWithSuiteName(kGroup, status, false);
  auto* group = dynamic_cast<TKSDKAppGroupStorage*>(storage.get());
  ASSERT_TRUE(group);
  EXPECT_EQ(status, TKSDKStorageFactory::kStatusMigrated);
  EXPECT_EQ(group->appGroupDefaults(), suite);
  EXPECT_EQ(group->fallbackDefaults(), standard);

  const auto onDisk = persisted(groupFile());
  ASSERT_TRUE(onDisk);
  const Value::Dictionary expected{{std::string(K::UserId), Value("uid-1")},
                                   {std::string(K::Counter), Value(4)},
                                   {std::string(K::MigrateToAppGroups), Value(true)}};
  EXPECT_EQ(*onDisk, expected);
  EXPECT_FALSE(standard->objectForKey(K::MigrateToAppGroups));

  // Writes go to both, reads come from the suite.
  EXPECT_EQ(storage->incrementLaunchCnt(), 5);
  EXPECT_EQ(standard->integerForKey(K::Counter), 5);
  EXPECT_EQ(suite->integerForKey(K::Counter), 5);
  standard->setInteger(100, K::Counter);
  EXPECT_EQ(storage->launchCnt(), 5);
  storage->removeKey(K::UserId);
  EXPECT_FALSE(standard->objectForKey(K::UserId));
  EXPECT_FALSE(suite->objectForKey(K::UserId));

  // The next launch finds the suite migrated and leaves the status alone.
  standard->setString("uid-2", K::UserId);
  status = 0;
  storage = TKSDKStorageFactory::storageWithSuiteName(kGroup, status, false);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(storage->stringForKey(K::UserId));
}

TEST_F(StorageFactoryTest, FullAppTakesOverWhatItsAppClipRecorded) {
  // The app clip uses the suite as it finds it and never migrates.
  {
    std::int8_t status = 0;
    auto clip = TKSDKStorageFactory::storageWithSuiteName(kGroup, status, true);
    ASSERT_TRUE(dynamic_cast<TKSDKAppGroupStorage*>(clip.get()));
    EXPECT_EQ(status, 0);
    clip->setBool(true, K::IsAppClip);
    clip->setString("clip-uid", K::UserId);
    clip->incrementLaunchCnt();
    // The suite stays unmarked, so the full app still finds a migration to do.
    EXPECT_FALSE(UserDefaults::suite(kGroup)->boolForKey(K::MigrateToAppGroups));
  }

  becomeAnotherApp("full-app");
  auto standard = UserDefaults::standard();
  // Both values conflict with the clip's record and must give way.
  standard->setInteger(9, K::Counter);
  standard->setString("old token", K::DeviceToken);

  std::int8_t status = 0;
  auto storage = TKSDKStorageFactory::storageWithSuiteName(kGroup, status, false);
  EXPECT_EQ(status, TKSDKStorageFactory::kStatusMigrated);
  // Here the values flow from the suite to the standard store, the reverse of the seeding test,
  // because the clip left its flag in the suite. The counter goes from 9 to the clip's 1, and the
  // token, absent in the suite, is removed.
  EXPECT_EQ(standard->stringForKey(K::UserId), "clip-uid");
  EXPECT_EQ(standard->integerForKey(K::Counter), 1);
  EXPECT_TRUE(standard->boolForKey(K::IsAppClip));
  EXPECT_FALSE(standard->objectForKey(K::DeviceToken));
  EXPECT_TRUE(UserDefaults::suite(kGroup)->boolForKey(K::MigrateToAppGroups));
  EXPECT_EQ(storage->stringForKey(K::UserId), "clip-uid");
}

TEST_F(StorageFactoryTest, ExtensionUsesTheSuiteOnlyAfterItsAppMigratedIt) {
  // An executable inside an .appex bundle makes the process count as an extension.
  useMainBundle("Game.app/PlugIns/Widget.appex/Widget");
  std::int8_t status = 0;
  auto storage = TKSDKStorageFactory::storageWithSuiteName(kGroup, status, false);
  EXPECT_TRUE(dynamic_cast<TKSDKUserDefaultsStorage*>(storage.get()));
  EXPECT_EQ(status, TKSDKStorageFactory::kStatusExtensionBeforeMigration);
  const auto exceptions = hubLog_->exceptions();
  // Fatal on a wrong size, because the next lines index the first entry.
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].exceptionLabel, kExceptionLabel);
  EXPECT_EQ(exceptions[0].text, "Error creating AppGroup with suite name (code 2)");
  // The extension must not set the mark itself, or the app would later skip its migration.
  EXPECT_FALSE(UserDefaults::suite(kGroup)->boolForKey(K::MigrateToAppGroups));

  // Does what the containing app's migration would, after which the same call returns the suite.
  UserDefaults::suite(kGroup)->setBool(true, K::MigrateToAppGroups);
  status = 0;
  storage = TKSDKStorageFactory::storageWithSuiteName(kGroup, status, false);
  EXPECT_TRUE(dynamic_cast<TKSDKAppGroupStorage*>(storage.get()));
  EXPECT_EQ(status, 0);
}

TEST_F(StorageFactoryTest, SuiteThatCannotBeOpenedFallsBackAndIsReported) {
  // The first name is refused for its slash. The second case blocks the groups root for the rest
  // of the test, so it has to come last.
  const std::pair<const char*, std::function<void()>> causes[] = {
      {"group.bad/name", [] {}},
      {kGroup,
       [&] {
         // No group container can be made: its root is a plain file.
         ASSERT_FALSE(FileSystem::writeFileAtomically(container_.directory().join("groups"), "x"));
       }},
  };
  for (const auto& [name, prepare] : causes) {
    SCOPED_TRACE(name);
    prepare();
    // The log gathers entries across cases; clearing it lets the size check count only this one.
    hubLog_->clear();
    std::int8_t status = 0;
    auto storage = TKSDKStorageFactory::storageWithSuiteName(name, status, false);
    EXPECT_TRUE(dynamic_cast<TKSDKUserDefaultsStorage*>(storage.get()));
    EXPECT_EQ(status, TKSDKStorageFactory::kStatusSuiteUnavailable);
    const auto exceptions = hubLog_->exceptions();
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].exceptionLabel, kExceptionLabel);
    EXPECT_EQ(exceptions[0].text, "Error creating AppGroup with suite name (code -1)");
    storage->setInteger(1, K::Counter);  // still a working store
    EXPECT_EQ(storage->launchCnt(), 1);
  }
}

TEST_F(StorageFactoryTest, ReinstallLeavesNothingOfTheStandardStore) {
  {
    auto storage = TKSDKStorageFactory::defaultStorage();
    storage->setString("uid-before", K::UserId);
    storage->incrementLaunchCnt();
    storage->incrementSessionCnt();
  }
  // Releases the defaults held in memory, so that the values seen later can come only from the
  // disk.
  Platform::setStandardUserDefaults(nullptr);  // the process ends
  // Proves that there was a file to lose; otherwise the checks below would pass without testing
  // anything.
  ASSERT_TRUE(persisted(standardFile()));

  ASSERT_FALSE(FileSystem::removeTree(container_.container()->roots().app));  // deleting the app

  auto storage = TKSDKStorageFactory::defaultStorage();
  EXPECT_FALSE(storage->stringForKey(K::UserId));
  EXPECT_EQ(storage->launchCnt(), 0);
  // The stored count is gone, so this is 0 plus the running session.
  EXPECT_EQ(storage->sessionCnt(), 1);
}

}  // namespace
}  // namespace trakelle
