#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

// What a wrapper plugin declares about itself (framework, its version, free-form extras).
// Sent with launches and handed to the exception reporter; the facade starts with the
// native declaration and a wrapper replaces it.
class TKSDKPluginInfo {
 public:
  // Native: plugin 0 at the client's own version.
  TKSDKPluginInfo();
  TKSDKPluginInfo(std::int64_t plugin, std::optional<std::string> pluginVersion, std::optional<Value> additionalParams);

  // The declared name of a plugin number; any number without a name means native.
  static std::string translatePlugin(std::int64_t plugin);

  const std::string& plugin() const { return plugin_; }
  const std::optional<std::string>& version() const { return version_; }
  const std::optional<Value>& additionalParams() const { return additionalParams_; }

  // {"platform", "version", "extras"}, each only when set.
  Value dictionary() const;

 private:
  std::string plugin_;
  std::optional<std::string> version_;
  std::optional<Value> additionalParams_;
};

}  // namespace trakelle
