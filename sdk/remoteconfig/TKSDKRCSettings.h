#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

class TKSDKRCUserDefaultsStorage;

// What the configuration fetch needs to know: the app, its key, the app's own settings
// (Info.plist "TrakellePreferences" > "RemoteConfig") and the timings kept in the store.
class TKSDKRCSettings {
 public:
  static constexpr double kDefaultMinimumFetchInterval = 86400;
  static constexpr double kDefaultFetchTimeout = 10;

  // `properties`: the "RemoteConfig" dictionary, when the app has one.
  TKSDKRCSettings(std::string appleAppId, std::optional<std::string> bundleIdentifier, std::string devKey,
                  const std::optional<Value>& properties, std::shared_ptr<TKSDKRCUserDefaultsStorage> storage);

  const std::string& devKey() const { return devKey_; }
  // "id" + the app id.
  const std::string& appleAppId() const { return appleAppId_; }
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  const std::shared_ptr<TKSDKRCUserDefaultsStorage>& configurationStorage() const { return storage_; }
  bool isSandbox() const { return isSandbox_; }
  double fetchTimeout() const { return fetchTimeout_; }
  double infoPlistMinimumFetchInterval() const { return infoPlistMinimumFetchInterval_; }
  // The key default configurations are signed with.
  const std::string& defaultValidationKey() const { return defaultValidationKey_; }

  double minimumFetchInterval() const;
  void setMinimumFetchInterval(double seconds);
  double lastFetchTimeInterval() const;
  void setLastFetchTimeInterval(double seconds);
  bool hasMinimumFetchIntervalElapsed() const;

 private:
  std::string devKey_;
  std::string appleAppId_;
  std::optional<std::string> bundleIdentifier_;
  std::shared_ptr<TKSDKRCUserDefaultsStorage> storage_;
  double infoPlistMinimumFetchInterval_ = 0;
  bool isSandbox_ = false;
  double fetchTimeout_ = kDefaultFetchTimeout;
  std::string defaultValidationKey_;
};

}  // namespace trakelle
