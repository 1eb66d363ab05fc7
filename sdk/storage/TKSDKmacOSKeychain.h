#pragma once

#include <optional>
#include <string>

#include "platform/data/Value.h"
#include "storage/TKSDKKeychainProtocol.h"

namespace trakelle {

// A keychain that keeps nothing, for hosts without a device keychain: reads answer fixed
// values ("0", -2) and every write or removal answers success (errSecSuccess).
class TKSDKmacOSKeychain : public TKSDKKeychainProtocol {
 public:
  double timeIntervalForKey(const std::string& key, KeychainStatus* status = nullptr) override;
  bool setTimeInterval(double value, const std::string& key, KeychainStatus* status = nullptr) override;
  std::optional<std::string> stringForKey(const std::string& key, KeychainStatus* status = nullptr) override;
  bool setString(const std::string& value, const std::string& key, KeychainStatus* status = nullptr) override;
  bool removeKey(const std::string& key, KeychainStatus* status = nullptr) override;
  KeychainStatus migrateKeychainData() override;

  std::optional<Value::Data> dataForKey(const std::string& key, KeychainStatus* status = nullptr);
  bool setData(const Value::Data& data, const std::string& key, KeychainStatus* status = nullptr);
  bool updateKey(const std::string& key, const Value::Data& data, KeychainStatus* status = nullptr);
};

}  // namespace trakelle
