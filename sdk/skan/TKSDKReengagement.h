#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trakelle {

class Bundle;
class TKSDKStorageProtocol;

// Re-engagement openings of AdAttributionKit: the platform opens an installed app with a
// universal link that carries a conversion tag, and the values of that re-engagement's
// window must reach the framework with the tag. Which query items carry the tag and how
// long a tag is used are app settings (Info.plist), since a campaign may wrap the link.
struct TKSDKReengagementSettings {
  // An array of query-item names, searched in order; the first non-empty one wins.
  static constexpr std::string_view kParametersKey = "TrakelleReengagementTagParameters";
  // Seconds a tag is used after the opening that brought it.
  static constexpr std::string_view kLifetimeKey = "TrakelleReengagementTagLifetime";
  // The last re-engagement conversion window closes 35 days after the opening.
  static constexpr double kDefaultLifetime = 35.0 * 24 * 3600;
  // Tags are opaque to the client, but they come in a link from outside: one longer than
  // this, or holding a space, a control character or anything but printable ASCII, is
  // not taken for one.
  static constexpr std::size_t kMaxTagLength = 256;

  std::vector<std::string> parameters;
  double lifetime = kDefaultLifetime;

  // The defaults, overridden by what the bundle sets; a wrong value leaves the default.
  static TKSDKReengagementSettings fromBundle(const Bundle* bundle);
};

namespace TKSDKReengagement {

inline constexpr std::string_view kTagKey = "TrakelleReengagementConversionTag";
inline constexpr std::string_view kTagExpiryKey = "TrakelleReengagementConversionTagExpiry";

// The tag a universal link carries; nothing for any other link, or a tag that is not one.
std::optional<std::string> tagInLink(std::string_view link, const TKSDKReengagementSettings& settings);
// Keeps the tag until `expiry` (seconds since 1970); a later opening replaces it.
void remember(TKSDKStorageProtocol& storage, const std::string& tag, double expiry);
// The tag of the re-engagement window open now; nothing before any or after it ended.
std::optional<std::string> liveTag(TKSDKStorageProtocol& storage);

}  // namespace TKSDKReengagement

}  // namespace trakelle
