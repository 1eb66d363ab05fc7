/*
 * Keeps SDK values in two user defaults stores, reading from the app group's suite and writing to
 * both. The typed setters wrap their value and go through setObject, which turns an absent value
 * into a removal. migrateStorage brings the two stores into line by copying a fixed list of keys
 * in a direction picked from the suite's app-clip flag, then marks the suite as migrated.
 */
#include "storage/TKSDKAppGroupStorage.h"

#include "platform/storage/UserDefaults.h"
#include "storage/TKSDKStorageKeys.h"

namespace trakelle {

namespace K = TKSDKStorageKey;

// Both pointers must be non-null, as the methods below dereference them directly.
TKSDKAppGroupStorage::TKSDKAppGroupStorage(std::shared_ptr<UserDefaults> appGroupDefaults,
                                           std::shared_ptr<UserDefaults> fallbackDefaults)
    : appGroupDefaults_(std::move(appGroupDefaults)), fallbackDefaults_(std::move(fallbackDefaults)) {}

// A key missing from this list is left alone on both sides by the migration. MigrateToAppGroups
// stays out because migrateStorage writes it to the suite itself. The size 37 must grow with the
// list; set too high, it would leave empty keys at the end.
const std::array<std::string_view, 37>& TKSDKAppGroupStorage::migratedKeys() {
  static constexpr std::array<std::string_view, 37> keys = {
      K::UserId,
      K::Counter,
      K::InstallDate,
      K::InstallTimestamp,
      K::FirstLaunchDate,
      K::ConversionData,
      K::SearchAdsAttribution,
      K::LaunchKey,
      K::InAppCounter,
      K::RealLaunchCounter,
      K::AdRevenueCounter,
      K::AdImpressionCounter,
      K::LastVersion,
      K::Date3,
      K::StopTrackingUsed,
      K::ReInstallCounter,
      K::DeviceToken,
      K::TimePassedSincePrevLaunch,
      K::ConversionDataCacheExpiration,
      K::GetConversionDataTiming,
      K::WaypathVersion,
      K::WaypathScheme,
      K::WaypathDomain,
      K::LastSessionDuration,
      K::BackupInfo,
      K::KeychainLastInstallDate,
      K::IsAppClip,
      K::ARSSentDecryptRequest,
      K::SKS2SPreviousUpdateTime,
      K::SKS2SPreviousResponseCode,
      K::SKS2SPreviousResponseTime,
      K::SKPreviousUpdateConversionValueStatus,
      K::PreviousTrackingAuthorizationStatus,
      K::SKRules,
      K::SKAdConversionValue,
      K::SKAdConversionError,
      K::ConsentData,
  };
  return keys;
}

void TKSDKAppGroupStorage::migrateStorage() {
  // The flag's presence decides, not its text. With a Counter of 3 in the suite and 7 in the
  // standard defaults, a flagged suite leaves 3 in both, an unflagged one leaves 7 in both.
  const bool fromAppClip = appGroupDefaults_->stringForKey(K::IsAppClip).has_value();
  UserDefaults& source = fromAppClip ? *appGroupDefaults_ : *fallbackDefaults_;
  UserDefaults& destination = fromAppClip ? *fallbackDefaults_ : *appGroupDefaults_;

  // Read everything first, then apply, so the copy is of one moment of the source.
  std::vector<std::pair<std::string_view, std::optional<Value>>> values;
  values.reserve(migratedKeys().size());
  for (const auto key : migratedKeys()) values.emplace_back(key, source.objectForKey(key));
  for (auto& [key, value] : values) {
    if (value) {
      destination.setObject(std::move(*value), key);
    } else {
      // Without the removal, an old destination value would survive beside newer copied ones and
      // mix two states.
      destination.removeObject(key);
    }
  }
  // The copy must be on disk before the flag is: should the process die in between, the
  // next launch migrates again rather than trusting a half-copied store.
  destination.synchronize();
  appGroupDefaults_->setBool(true, K::MigrateToAppGroups);
  appGroupDefaults_->synchronize();
}

// Reads do not fall back: a key absent from the suite counts as absent even if the standard
// defaults hold it.
std::optional<std::string> TKSDKAppGroupStorage::stringForKey(std::string_view key) {
  return appGroupDefaults_->stringForKey(key);
}

double TKSDKAppGroupStorage::doubleForKey(std::string_view key) { return appGroupDefaults_->doubleForKey(key); }

std::int64_t TKSDKAppGroupStorage::integerForKey(std::string_view key) { return appGroupDefaults_->integerForKey(key); }

std::optional<Value::Dictionary> TKSDKAppGroupStorage::dictionaryForKey(std::string_view key) {
  return appGroupDefaults_->dictionaryForKey(key);
}

bool TKSDKAppGroupStorage::boolForKey(std::string_view key) { return appGroupDefaults_->boolForKey(key); }

std::optional<Value> TKSDKAppGroupStorage::objectForKey(std::string_view key) {
  return appGroupDefaults_->objectForKey(key);
}

void TKSDKAppGroupStorage::setString(std::optional<std::string> value, std::string_view key) {
  setObject(value ? std::optional<Value>(Value(std::move(*value))) : std::nullopt, key);
}

// Zero is stored like any other number, and so is false in setBool; neither removes the key.
void TKSDKAppGroupStorage::setDouble(double value, std::string_view key) { setObject(Value(value), key); }

void TKSDKAppGroupStorage::setInteger(std::int64_t value, std::string_view key) { setObject(Value(value), key); }

void TKSDKAppGroupStorage::setDictionary(std::optional<Value::Dictionary> value, std::string_view key) {
  setObject(value ? std::optional<Value>(Value(std::move(*value))) : std::nullopt, key);
}

void TKSDKAppGroupStorage::setBool(bool value, std::string_view key) { setObject(Value(value), key); }

void TKSDKAppGroupStorage::setObject(std::optional<Value> value, std::string_view key) {
  if (!value) {
    removeKey(key);
    return;
  }
  // The copy has to come first, because the next line moves the value away.
  fallbackDefaults_->setObject(*value, key);
  appGroupDefaults_->setObject(std::move(*value), key);
}

void TKSDKAppGroupStorage::removeKey(std::string_view key) {
  // Removed from both, since a migration that copies from the standard defaults would otherwise
  // bring a listed key back to the suite.
  fallbackDefaults_->removeObject(key);
  appGroupDefaults_->removeObject(key);
}

bool TKSDKAppGroupStorage::isReadable() const {
  // Reads come from the suite, but the fallback copy is what a later migration trusts.
  return appGroupDefaults_->isReadable() && fallbackDefaults_->isReadable();
}

bool TKSDKAppGroupStorage::synchronize() {
  // Both files are tried: a value may live in either.
  const bool group = appGroupDefaults_->synchronize();
  // The call stands left of && so that it runs even when the suite failed; with the operands
  // swapped, a false group would skip it.
  return fallbackDefaults_->synchronize() && group;
}

std::string TKSDKAppGroupStorage::description() const {
  return "<TKSDKAppGroupStorage: " + appGroupDefaults_->path() + ", fallback " + fallbackDefaults_->path() + ">";
}

}  // namespace trakelle
