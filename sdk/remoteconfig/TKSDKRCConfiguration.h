#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

class TKSDKRemoteDebugFeatureConfig;

// One remote configuration document as received: its version label, its features and its
// bytes (which the signature covers). Immutable once built, apart from the features'
// active switches.
class TKSDKRCConfiguration {
 public:
  static constexpr std::string_view kArchiveClassName = "TKSDKRCConfiguration";
  enum ConfigType : std::uint64_t { Default = 0, Custom = 1 };

  // `cdnConfigDate`: the document's date, seconds since 1970 (0 when it came without one).
  // A document that does not parse still gives a configuration, without features, and the
  // reason in *error.
  TKSDKRCConfiguration(std::optional<std::string> data, double cdnConfigDate, std::optional<TKSDKError>* error);

  // The stored form, and back. Nothing for bytes that are not such an archive.
  std::optional<Value::Data> archived() const;
  static std::shared_ptr<TKSDKRCConfiguration> unarchived(const Value::Data& data);

  // The first element's "data"."v1" object of the named feature.
  const Value* featureSettings(std::string_view name) const;
  const std::shared_ptr<TKSDKRemoteDebugFeatureConfig>& getRemoteDebugFeatureConfig() const { return remoteDebug_; }
  bool remoteDebugShouldReportFor(std::int64_t launchCount) const;
  void switchRCFeature(std::string_view name, bool isActive);

  const std::optional<std::string>& version() const { return version_; }
  std::uint64_t configType() const { return configType_; }
  const std::optional<std::string>& originalData() const { return originalData_; }
  const std::optional<Value>& internal() const { return internal_; }
  std::string description() const;

 private:
  std::optional<Value> internal_;
  std::shared_ptr<TKSDKRemoteDebugFeatureConfig> remoteDebug_;
  std::optional<std::string> version_;
  std::uint64_t configType_ = Custom;
  std::optional<std::string> originalData_;
};

}  // namespace trakelle
