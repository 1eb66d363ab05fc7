#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "diagnostics/TKSDKExceptionUploadSwitch.h"
#include "platform/data/Value.h"

namespace trakelle {

class TKSDKRCConfiguration;

// The exception-manager feature ("exc_mngr"): how many occurrences make an upload worth
// it, until when the feature holds and for how many days after it was first applied.
class TKSDKEXMConfiguration final : public TKSDKExceptionUploadSwitch {
 public:
  static constexpr std::string_view kArchiveClassName = "TKSDKEXMConfiguration";

  TKSDKEXMConfiguration() = default;
  // Reads the feature of the configuration; nothing is read from a null one.
  explicit TKSDKEXMConfiguration(const TKSDKRCConfiguration* configuration);
  // From the feature's settings object directly.
  static TKSDKEXMConfiguration fromSettings(const Value* settings);

  // Still in force, for some days, and meant for this client version.
  bool isValid() const override;
  Value::Dictionary dictionary() const override;
  std::optional<Value::Data> archived() const;
  static std::optional<TKSDKEXMConfiguration> unarchived(const Value::Data& data);

  std::int64_t minimumExceptionThreshold() const override { return minimumExceptionThreshold_; }
  std::int64_t daysToExpire() const override { return daysToExpire_; }
  double ttl() const { return ttl_; }
  const std::optional<std::string>& sdkVersion() const { return sdkVersion_; }

 private:
  std::int64_t minimumExceptionThreshold_ = 0;
  std::int64_t daysToExpire_ = 0;
  double ttl_ = 0;
  std::optional<std::string> sdkVersion_;
};

}  // namespace trakelle
