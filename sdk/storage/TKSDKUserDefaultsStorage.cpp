#include "storage/TKSDKUserDefaultsStorage.h"

#include "platform/base/Platform.h"
#include "platform/storage/UserDefaults.h"
#include "storage/TKSDKStorageKeys.h"

namespace trakelle {

TKSDKUserDefaultsStorage::TKSDKUserDefaultsStorage() : TKSDKUserDefaultsStorage(Platform::standardUserDefaults()) {}

TKSDKUserDefaultsStorage::TKSDKUserDefaultsStorage(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<std::string> TKSDKUserDefaultsStorage::trakelleUID() const {
  std::lock_guard lock(uidMutex_);
  return trakelleUID_;
}

// Changes the copy in memory and leaves the stored value alone. After nullopt, the next
// stringForKey for the user id fills the copy from the defaults again.
void TKSDKUserDefaultsStorage::setTrakelleUID(std::optional<std::string> uid) {
  std::lock_guard lock(uidMutex_);
  trakelleUID_ = std::move(uid);
}

std::optional<std::string> TKSDKUserDefaultsStorage::stringForKey(std::string_view key) {
  if (key != TKSDKStorageKey::UserId) return defaults_->stringForKey(key);
  // Read before the lock is taken, so the mutex is not held during the call into the defaults.
  auto stored = defaults_->stringForKey(key);
  std::lock_guard lock(uidMutex_);
  // With "a" in memory and "b" in the defaults the answer is "a". While both are empty nothing is
  // kept, and the next call looks again.
  if (!trakelleUID_) trakelleUID_ = std::move(stored);
  return trakelleUID_;
}

double TKSDKUserDefaultsStorage::doubleForKey(std::string_view key) { return defaults_->doubleForKey(key); }

std::int64_t TKSDKUserDefaultsStorage::integerForKey(std::string_view key) { return defaults_->integerForKey(key); }

std::optional<Value::Dictionary> TKSDKUserDefaultsStorage::dictionaryForKey(std::string_view key) {
  return defaults_->dictionaryForKey(key);
}

bool TKSDKUserDefaultsStorage::boolForKey(std::string_view key) { return defaults_->boolForKey(key); }

std::optional<Value> TKSDKUserDefaultsStorage::objectForKey(std::string_view key) {
  return defaults_->objectForKey(key);
}

void TKSDKUserDefaultsStorage::setString(std::optional<std::string> value, std::string_view key) {
  // Passed as a copy because value is still needed below: moved from here, it would stay engaged
  // with unspecified text, and that would be stored.
  if (key == TKSDKStorageKey::UserId) setTrakelleUID(value);
  if (value) {
    defaults_->setString(std::move(*value), key);
  } else {
    defaults_->removeObject(key);
  }
}

void TKSDKUserDefaultsStorage::setDouble(double value, std::string_view key) { defaults_->setDouble(value, key); }

void TKSDKUserDefaultsStorage::setInteger(std::int64_t value, std::string_view key) {
  defaults_->setInteger(value, key);
}

void TKSDKUserDefaultsStorage::setDictionary(std::optional<Value::Dictionary> value, std::string_view key) {
  // An empty optional must stay empty here, since that is what makes setObject remove the key.
  setObject(value ? std::optional<Value>(Value(std::move(*value))) : std::nullopt, key);
}

void TKSDKUserDefaultsStorage::setBool(bool value, std::string_view key) { defaults_->setBool(value, key); }

void TKSDKUserDefaultsStorage::setObject(std::optional<Value> value, std::string_view key) {
  if (value) {
    defaults_->setObject(std::move(*value), key);
  } else {
    defaults_->removeObject(key);
  }
}

void TKSDKUserDefaultsStorage::removeKey(std::string_view key) { defaults_->removeObject(key); }

bool TKSDKUserDefaultsStorage::isReadable() const { return defaults_->isReadable(); }

bool TKSDKUserDefaultsStorage::synchronize() { return defaults_->synchronize(); }

std::string TKSDKUserDefaultsStorage::description() const {
  return "<TKSDKUserDefaultsStorage: " + defaults_->path() + ">";
}

}  // namespace trakelle
