#pragma once

#include <optional>
#include <string>

#include "platform/storage/Keychain.h"
#include "platform/data/Value.h"
#include "storage/TKSDKKeychainProtocol.h"

namespace trakelle {

// The device keychain's generic-password items of service "com.trakelle.sdk", readable on
// this device only, after the first unlock since boot. Stateless: every call goes to the
// platform keychain (Platform::keychain()), which serialises access, so any thread may call.
//
// Setters answer true only when the value was stored, and reads hand back the keychain's
// real status: a store that cannot be read is never mistaken for a missing item.
class TrakelleKeychainWrapper : public TKSDKKeychainProtocol {
 public:
  static constexpr const char* kService = "com.trakelle.sdk";
  // Older clients stored this item readable "always, this device only"; the migration moves it.
  static constexpr const char* kReinstallCounterKey = "KCTrakelleRICounter";

  double timeIntervalForKey(const std::string& key, KeychainStatus* status = nullptr) override;
  bool setTimeInterval(double value, const std::string& key, KeychainStatus* status = nullptr) override;
  std::optional<std::string> stringForKey(const std::string& key, KeychainStatus* status = nullptr) override;
  bool setString(const std::string& value, const std::string& key, KeychainStatus* status = nullptr) override;
  bool removeKey(const std::string& key, KeychainStatus* status = nullptr) override;
  KeychainStatus migrateKeychainData() override;

  // The item's value; at most one item matches.
  std::optional<Value::Data> dataForKey(const std::string& key, KeychainStatus* status = nullptr);
  // Adds a new item: fails (errSecDuplicateItem) when the key already has one.
  bool setData(const Value::Data& data, const std::string& key, KeychainStatus* status = nullptr);
  // Replaces the value of an existing item.
  bool updateKey(const std::string& key, const Value::Data& data, KeychainStatus* status = nullptr);

  // The item's attributes for a key: account and generic attribute are the key's bytes.
  // Nothing for a key that is not UTF-8, which then reaches no item at all.
  static std::optional<KeychainItem> prepareForKeychain(const std::string& key);

 private:
  // Add, or update the existing item when adding fails.
  bool store(const Value::Data& data, const std::string& key, KeychainStatus* status);
};

}  // namespace trakelle
