/*
 * Decides between the app group's shared store and the app's standard one. The suite is opened
 * first, then its migration flag and the kind of process decide whether to fall back, migrate, or
 * use the suite as it stands. The status code is written just on a fallback or a migration, so the
 * caller should initialise it before the call.
 */
#include "storage/TKSDKStorageFactory.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/storage/UserDefaults.h"
#include "storage/TKSDKAppGroupStorage.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKUserDefaultsStorage.h"

namespace trakelle {

namespace {

constexpr const char* kExceptionLabel = "TKSDKStorageFactory_storageWithSuiteName";

// An extension's executable lies inside its bundle directory, as in
// "Host.app/PlugIns/Share.appex/Share", so the path shows which kind of process this is.
bool isAppExtension() { return Platform::mainBundle()->executablePath().find(".appex/") != std::string::npos; }

std::shared_ptr<TKSDKStorageProtocol> fallBack(std::int8_t code, std::int8_t& statusCode,
                                               const std::shared_ptr<UserDefaults>& standard) {
  statusCode = code;
  TKSDKLog::logException(kExceptionLabel, formatString("Error creating AppGroup with suite name (code %d)", code));
  return std::make_shared<TKSDKUserDefaultsStorage>(standard);
}

}  // namespace

std::shared_ptr<TKSDKStorageProtocol> TKSDKStorageFactory::defaultStorage() {
  return std::make_shared<TKSDKUserDefaultsStorage>();
}

std::shared_ptr<TKSDKStorageProtocol> TKSDKStorageFactory::storageWithSuiteName(std::string_view suiteName,
                                                                                std::int8_t& statusCode,
                                                                                bool isAppClip) {
  auto standard = Platform::standardUserDefaults();
  auto suite = UserDefaults::suite(suiteName);
  const bool extension = isAppExtension();
  if (!suite) return fallBack(kStatusSuiteUnavailable, statusCode, standard);

  const bool migrated = suite->boolForKey(TKSDKStorageKey::MigrateToAppGroups);
  // An extension never migrates: it uses the suite only once its containing app has.
  if (extension && !migrated) return fallBack(kStatusExtensionBeforeMigration, statusCode, standard);

  // A copy from a store that could not be read would clear the other side's values.
  const bool bothReadable = standard->isReadable() && suite->isReadable();
  // Both pointers are moved from here, so the flag and the readability checks must come before
  // this line.
  auto storage = std::make_shared<TKSDKAppGroupStorage>(std::move(suite), std::move(standard));
  // Postponing still returns the group store, but leaves the status code and the migration flag
  // untouched, so a later call can try again.
  if (!extension && !isAppClip && !migrated && !bothReadable) {
    TKSDKLog::logException(kExceptionLabel, "App group migration postponed: a store could not be read");
  } else if (!extension && !isAppClip && !migrated) {
    storage->migrateStorage();
    statusCode = kStatusMigrated;
  }
  return storage;
}

}  // namespace trakelle
