#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/TKSDKExceptionUploadSwitch.h"
#include "platform/data/Value.h"

namespace trakelle {

class UserDefaults;

// Where the remote configuration and its timings live on the device: one dictionary per
// app (under the qualified app id) in the suite "group.<bundle id>.trakelle.remotecontrol".
// Thread-safe.
class TKSDKRCUserDefaultsStorage final : public TKSDKExceptionUploadExpiry {
 public:
  static constexpr std::string_view kConfigurationDataKey = "TrakelleConfigurationData";
  static constexpr std::string_view kLastFetchTimeIntervalKey = "TrakelleLastFetchTimeInterval";
  static constexpr std::string_view kMinimumFetchIntervalKey = "TrakelleMinimumFetchInterval";
  static constexpr std::string_view kDaysToExpireIntervalKey = "TrakelleDaysToExpireInterval";
  static constexpr std::string_view kConfigurationKeyDigestKey = "TrakelleConfigurationKeyDigest";

  TKSDKRCUserDefaultsStorage(std::string appleAppId, std::optional<std::string> bundleIdentifier);

  static std::string suiteName(const std::optional<std::string>& bundleIdentifier);
  // Nothing when the suite cannot be opened; the store then keeps nothing.
  static std::shared_ptr<UserDefaults> userUserDefaultsWithBundleIdentifier(
      const std::optional<std::string>& bundleIdentifier);

  std::optional<Value::Data> configurationData() const;
  // Nothing is never written over a stored configuration.
  void setConfigurationData(const std::optional<Value::Data>& data);
  // The document and the digest of the key that accepted it, in one write.
  void setConfigurationData(const Value::Data& data, const std::string& keyDigest);
  std::optional<std::string> configurationKeyDigest() const;
  // The next fetch is due at once.
  void forgetLastFetchTime();
  double lastFetchTimeInterval() const;
  // A 0 is not written.
  void setLastFetchTimeInterval(double seconds);
  double minimumFetchInterval() const;
  void setMinimumFetchInterval(double seconds);
  double daysToExpireInterval() const override;
  void setDaysToExpireInterval(double seconds) override;
  void resetDaysToExpireInterval() override;
  void resetUserDefaults();

  void setUserDefaultsValue(std::optional<Value> value, std::string_view key);
  const std::string& appleAppId() const { return appleAppId_; }

 private:
  std::optional<Value> value(std::string_view key) const;
  double doubleValue(std::string_view key) const;

  std::shared_ptr<UserDefaults> userDefaults_;
  std::string appleAppId_;
  // Serialises the read-modify-write of the app's dictionary.
  mutable std::mutex mutex_;
};

}  // namespace trakelle
