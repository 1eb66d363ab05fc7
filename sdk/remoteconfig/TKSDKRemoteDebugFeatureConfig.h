#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/data/KeyedArchive.h"
#include "platform/data/Value.h"
#include "remoteconfig/TKSDKRemoteControlFeatureBaseClass.h"

namespace trakelle {

// The remote-debugger feature ("r_debugger"): which devices, client versions and app
// versions ship their logs, until when, and for how many launches.
class TKSDKRemoteDebugFeatureConfig : public TKSDKRemoteControlFeatureBaseClass {
 public:
  static constexpr std::string_view kArchiveClassName = "TKSDKRemoteDebugFeatureConfig";
  // A configuration must stay valid for more than this after its date to be worth using.
  static constexpr double kMinimumLifetime = 3600;

  // A uniform draw in [0, 1); replaceable so the participation draw can be tested.
  using RandomSource = std::function<double()>;
  static void setRandomSource(RandomSource source);

  // Nothing when the date is 0 (the configuration arrived without one) or when any of
  // the settings' checks fails.
  static std::shared_ptr<TKSDKRemoteDebugFeatureConfig> instantiate(const Value& settings, double cdnConfigDate);
  // The archived form, written by archived(); nothing when it is not one.
  static std::shared_ptr<TKSDKRemoteDebugFeatureConfig> unarchived(const Value::Data& data);

  TKSDKRemoteDebugFeatureConfig() = default;

  // Keeps what the settings say and answers whether all four checks hold.
  bool updateConfig(const Value& settings, double cdnConfigDate);

  bool isTTLValid(double cdnConfigDate) const;
  bool isRatioValid() const { return didBeatTreshold_; }
  bool isSDKVersionValid() const;
  bool isAppVersionValid() const;
  static bool didRatioBeatTresholdScore(double ratio);

  Value::Dictionary dictionary() const;
  std::optional<Value::Data> archived() const;

  std::int32_t maxCount() const { return maxCount_; }
  const std::optional<std::string>& sdkVersion() const { return sdkVersion_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  const std::optional<Value::Array>& tags() const { return tags_; }
  double ttl() const { return ttl_; }
  double ratio() const { return ratio_; }
  bool didBeatTreshold() const { return didBeatTreshold_; }

 private:
  Value::Dictionary configDict_;
  bool didBeatTreshold_ = false;
  std::int32_t maxCount_ = 0;
  std::optional<std::string> sdkVersion_;
  std::optional<std::string> appVersion_;
  std::optional<Value::Array> tags_;
  double ttl_ = 0;
  double ratio_ = 1;
  bool ttlPresent_ = false;
};

}  // namespace trakelle
