#include "remoteconfig/TKSDKRCUserDefaultsStorage.h"

#include <cmath>

#include "diagnostics/TKSDKLog.h"
#include "platform/app/Bundle.h"
#include "platform/data/Format.h"
#include "platform/storage/UserDefaults.h"

namespace trakelle {

TKSDKRCUserDefaultsStorage::TKSDKRCUserDefaultsStorage(std::string appleAppId,
                                                       std::optional<std::string> bundleIdentifier)
    : userDefaults_(userUserDefaultsWithBundleIdentifier(bundleIdentifier)), appleAppId_(std::move(appleAppId)) {}

std::string TKSDKRCUserDefaultsStorage::suiteName(const std::optional<std::string>& bundleIdentifier) {
  // A game without a usable identifier is named as its container is, not "(null)" nor a
  // name no store can have.
  return formatString("%@.%@.%@", "group", Bundle::storageIdentifierFor(bundleIdentifier), "trakelle.remotecontrol");
}

std::shared_ptr<UserDefaults> TKSDKRCUserDefaultsStorage::userUserDefaultsWithBundleIdentifier(
    const std::optional<std::string>& bundleIdentifier) {
  // A failure is only logged; the null pointer is kept, which is why each access to the store
  // checks userDefaults_ first.
  const std::string name = suiteName(bundleIdentifier);
  auto defaults = UserDefaults::suite(name);
  if (!defaults) tklog("[CFG] Cannot open the configuration store %@", name);
  return defaults;
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<Value> TKSDKRCUserDefaultsStorage::value(std::string_view key) const {
  if (!userDefaults_) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto app = userDefaults_->dictionaryForKey(appleAppId_);
  if (!app) return std::nullopt;
  const auto it = app->find(key);
  if (it == app->end()) return std::nullopt;
  return it->second;
}

// 0 stands for missing, of another type or not finite alike, so callers cannot tell a stored 0
// from no entry.
double TKSDKRCUserDefaultsStorage::doubleValue(std::string_view key) const {
  const auto stored = value(key);
  // The file is outside input: only numbers count, and only finite ones.
  if (!stored || !stored->isNumber()) return 0;
  const double read = stored->asDouble().value_or(0);
  return std::isfinite(read) ? read : 0;
}

void TKSDKRCUserDefaultsStorage::setUserDefaultsValue(std::optional<Value> value, std::string_view key) {
  if (!userDefaults_) return;
  // The lock spans reading, changing and writing back. Two setters running at once could otherwise
  // start from the same dictionary, and the later write would lose the other's entry. The mutex is
  // not recursive, so value() must not be called from here.
  std::lock_guard lock(mutex_);
  Value::Dictionary app = userDefaults_->dictionaryForKey(appleAppId_).value_or(Value::Dictionary{});
  if (value) {
    app.insert_or_assign(std::string(key), std::move(*value));
  } else {
    // An empty `value` removes the key and leaves the app's other entries as they are.
    app.erase(std::string(key));
  }
  userDefaults_->setObject(Value(std::move(app)), appleAppId_);
  userDefaults_->synchronize();
}

std::optional<Value::Data> TKSDKRCUserDefaultsStorage::configurationData() const {
  const auto stored = value(kConfigurationDataKey);
  if (!stored || !stored->isData()) return std::nullopt;
  return *stored->getIf<Value::Data>();
}

void TKSDKRCUserDefaultsStorage::setConfigurationData(const std::optional<Value::Data>& data) {
  if (!data) return;
  setUserDefaultsValue(Value(*data), kConfigurationDataKey);
}

void TKSDKRCUserDefaultsStorage::setConfigurationData(const Value::Data& data, const std::string& keyDigest) {
  if (!userDefaults_) return;
  std::lock_guard lock(mutex_);
  Value::Dictionary app = userDefaults_->dictionaryForKey(appleAppId_).value_or(Value::Dictionary{});
  app.insert_or_assign(std::string(kConfigurationDataKey), Value(data));
  app.insert_or_assign(std::string(kConfigurationKeyDigestKey), Value(keyDigest));
  userDefaults_->setObject(Value(std::move(app)), appleAppId_);
  userDefaults_->synchronize();
}

std::optional<std::string> TKSDKRCUserDefaultsStorage::configurationKeyDigest() const {
  const auto stored = value(kConfigurationKeyDigestKey);
  if (!stored || !stored->isString()) return std::nullopt;
  return *stored->getIf<std::string>();
}

void TKSDKRCUserDefaultsStorage::forgetLastFetchTime() {
  setUserDefaultsValue(std::nullopt, kLastFetchTimeIntervalKey);
}

double TKSDKRCUserDefaultsStorage::lastFetchTimeInterval() const { return doubleValue(kLastFetchTimeIntervalKey); }

void TKSDKRCUserDefaultsStorage::setLastFetchTimeInterval(double seconds) {
  if (seconds == 0) return;
  setUserDefaultsValue(Value(seconds), kLastFetchTimeIntervalKey);
}

double TKSDKRCUserDefaultsStorage::minimumFetchInterval() const { return doubleValue(kMinimumFetchIntervalKey); }

void TKSDKRCUserDefaultsStorage::setMinimumFetchInterval(double seconds) {
  // A 0 is written here, unlike for the fetch time; TKSDKRCSettings reads it as "not set" and
  // falls back to its default.
  setUserDefaultsValue(Value(seconds), kMinimumFetchIntervalKey);
}

double TKSDKRCUserDefaultsStorage::daysToExpireInterval() const { return doubleValue(kDaysToExpireIntervalKey); }

void TKSDKRCUserDefaultsStorage::setDaysToExpireInterval(double seconds) {
  setUserDefaultsValue(Value(seconds), kDaysToExpireIntervalKey);
}

void TKSDKRCUserDefaultsStorage::resetDaysToExpireInterval() {
  // Writes a 0 instead of erasing the key; daysToExpireInterval() gives 0 either way.
  setUserDefaultsValue(Value(std::int64_t{0}), kDaysToExpireIntervalKey);
}

void TKSDKRCUserDefaultsStorage::resetUserDefaults() {
  if (!userDefaults_) return;
  std::lock_guard lock(mutex_);
  // Replaces this app's dictionary alone, so entries under other app ids in the suite stay.
  userDefaults_->setObject(Value(Value::Dictionary{}), appleAppId_);
  userDefaults_->synchronize();
}

}  // namespace trakelle
