#pragma once

#include <memory>
#include <mutex>

#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

class UserDefaults;

// The store kept in the app's standard user defaults. The user id is read once and then
// served from memory, so a value another process writes later is not picked up until this
// store writes the key itself.
class TKSDKUserDefaultsStorage final : public TKSDKStorageProtocol {
 public:
  // Over Platform::standardUserDefaults().
  TKSDKUserDefaultsStorage();
  explicit TKSDKUserDefaultsStorage(std::shared_ptr<UserDefaults> defaults);

  const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

  std::optional<std::string> trakelleUID() const;
  void setTrakelleUID(std::optional<std::string> uid);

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
  std::shared_ptr<UserDefaults> defaults_;
  mutable std::mutex uidMutex_;
  std::optional<std::string> trakelleUID_;
};

}  // namespace trakelle
