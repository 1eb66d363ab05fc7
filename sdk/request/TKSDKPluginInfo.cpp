#include "request/TKSDKPluginInfo.h"

#include <array>
#include <string_view>
#include <utility>

#include "request/TKSDKServiceContract.h"

namespace trakelle {
namespace {

// Indexed by plugin number. These are the names wrappers declare; the names detected from
// marker classes are a separate vocabulary and differ for several frameworks.
constexpr std::array<std::string_view, 16> kPluginNames = {
    "ios_native",   "ios_unity",     "ios_flutter",   "ios_react_native",    "ios_adobe_air", "ios_adobe_mobile",
    "ios_cocos2dx", "ios_cordova",   "ios_mparticle", "ios_native_script",   "ios_expo",      "ios_unreal",
    "ios_xamarin",  "ios_capacitor", "ios_segment",   "ios_adobe_swift_aep",
};

}  // namespace

TKSDKPluginInfo::TKSDKPluginInfo() : TKSDKPluginInfo(0, std::string(contract::kSDKVersion), std::nullopt) {}

TKSDKPluginInfo::TKSDKPluginInfo(std::int64_t plugin, std::optional<std::string> pluginVersion,
                                 std::optional<Value> additionalParams)
    : plugin_(translatePlugin(plugin)),
      version_(std::move(pluginVersion)),
      additionalParams_(std::move(additionalParams)) {}

std::string TKSDKPluginInfo::translatePlugin(std::int64_t plugin) {
  // The range is checked while the number is still signed, since -1 cast to size_t would be a huge
  // index. Both -1 and 16 give "ios_native", and 15 gives the last name.
  if (plugin < 0 || plugin >= static_cast<std::int64_t>(kPluginNames.size())) {
    return std::string(kPluginNames.front());
  }
  return std::string(kPluginNames[static_cast<std::size_t>(plugin)]);
}

Value TKSDKPluginInfo::dictionary() const {
  Value::Dictionary result;
  result.emplace("platform", plugin_);
  // Only an absent version is left out; an empty one is still written.
  if (version_) result.emplace("version", *version_);
  if (additionalParams_) result.emplace("extras", *additionalParams_);
  return Value(std::move(result));
}

}  // namespace trakelle
