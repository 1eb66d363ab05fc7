#pragma once

#include <array>
#include <memory>

#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

class UserDefaults;

// The store shared by an app group (the app, its app clip and its extensions). Every
// value is kept twice: written first to the app's standard defaults, the fallback copy,
// then to the group's suite, which serves every read.
class TKSDKAppGroupStorage final : public TKSDKStorageProtocol {
 public:
  TKSDKAppGroupStorage(std::shared_ptr<UserDefaults> appGroupDefaults, std::shared_ptr<UserDefaults> fallbackDefaults);

  const std::shared_ptr<UserDefaults>& appGroupDefaults() const { return appGroupDefaults_; }
  const std::shared_ptr<UserDefaults>& fallbackDefaults() const { return fallbackDefaults_; }

  // The keys the migration carries between the two stores, in order.
  static const std::array<std::string_view, 37>& migratedKeys();

  // Copies the migrated keys from one side to the other and records in the suite that it
  // ran. When the suite holds the app-clip flag the full app takes over what its app clip
  // recorded (suite to standard defaults); otherwise the app's own values seed the suite.
  // A key absent in the source is removed from the destination.
  void migrateStorage();

  std::optional<std::string> stringForKey(std::string_view key) override;
  double doubleForKey(std::string_view key) override;
  std::int64_t integerForKey(std::string_view key) override;
  std::optional<Value::Dictionary> dictionaryForKey(std::string_view key) override;
  bool boolForKey(std::string_view key) override;
  std::optional<Value> objectForKey(std::string_view key) override;

  void setString(std::optional<std::string> value, std::string_view key) override;
  void setDouble(double value, std::string_view key) override;
  void setInteger(std::int64_t value, std::string_view key) override;
  void setDictionary(std::optional<Value::Dictionary> value, std::string_view key) override;
  void setBool(bool value, std::string_view key) override;
  void setObject(std::optional<Value> value, std::string_view key) override;
  void removeKey(std::string_view key) override;

  std::string description() const override;

  bool isReadable() const override;
  bool synchronize() override;

 private:
  const std::shared_ptr<UserDefaults> appGroupDefaults_;
  const std::shared_ptr<UserDefaults> fallbackDefaults_;
};

}  // namespace trakelle
