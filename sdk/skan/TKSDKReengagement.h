#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trakelle {

class Bundle;
class TKSDKStorageProtocol;

// Re-engagement openings of AdAttributionKit: the platform opens an installed app with a
// universal link that carries a conversion tag, and the opening starts a re-engagement
// window of its own: the values decided while it is open reach the framework with the tag.
// Which query items carry the tag and how long that window lasts are app settings
// (Info.plist), since a campaign may wrap the link.
struct TKSDKReengagementSettings {
  // An array of query-item names, searched in order; the first non-empty one wins.
  static constexpr std::string_view kParametersKey = "TrakelleReengagementTagParameters";
  // Seconds a re-engagement window lasts after the opening that started it. Unset, it lasts
  // as long as the install's window of the rule set in force (its "wi" hours), so one rule
  // set measures an install and a re-engagement over the same time.
  static constexpr std::string_view kLifetimeKey = "TrakelleReengagementTagLifetime";
  // The install's window when no rule set has said otherwise.
  static constexpr double kDefaultWindow = 24.0 * 3600;
  // Tags are opaque to the client, but they come in a link from outside: one longer than
  // this, or holding a space, a control character or anything but printable ASCII, is
  // not taken for one.
  static constexpr std::size_t kMaxTagLength = 256;

  std::vector<std::string> parameters;
  // Nothing: the install's rule window length.
  std::optional<double> lifetime;

  // The defaults, overridden by what the bundle sets; a wrong value leaves the default.
  static TKSDKReengagementSettings fromBundle(const Bundle* bundle);
  // Seconds a window opened now lasts: the setting, or the stored rule set's window.
  double windowLength(TKSDKStorageProtocol& storage) const;
};

namespace TKSDKReengagement {

inline constexpr std::string_view kTagKey = "TrakelleReengagementConversionTag";
inline constexpr std::string_view kTagExpiryKey = "TrakelleReengagementConversionTagExpiry";

// The tag a universal link carries; nothing for any other link, or a tag that is not one.
std::optional<std::string> tagInLink(std::string_view link, const TKSDKReengagementSettings& settings);
// Keeps the tag until `expiry` (seconds since 1970); a later opening replaces it.
void remember(TKSDKStorageProtocol& storage, const std::string& tag, double expiry);
// Drops the kept tag: the window it belongs to ends now.
void forget(TKSDKStorageProtocol& storage);
// The tag of the re-engagement window open now; nothing before any or after it ended. A
// stored end later than a window opened now would end cannot have come from an opening (the
// file was changed behind the client's back, or the clock set back): the tag is dropped.
std::optional<std::string> liveTag(TKSDKStorageProtocol& storage, const TKSDKReengagementSettings& settings);

}  // namespace TKSDKReengagement

}  // namespace trakelle
