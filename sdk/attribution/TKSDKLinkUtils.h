#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/Value.h"
#include "platform/net/URL.h"

namespace trakelle {

// The text work on links that opened the app. All of it runs on the host's thread or the
// facade's queue without I/O, so it is plain functions of their arguments.
struct TKSDKLinkUtils {
  // A social-login redirect ("fb<digits>://authorize...access_token=...") carries the user's
  // token: it never goes further than here. The token's value and its "access_token=" key
  // are removed; other links come back unchanged.
  static std::string removeFacebookAccessToken(std::string_view link);

  // The entry of `entries` that the host is, or is a sub-domain of ("click.mail.example"
  // under "mail.example"), compared without regard to case; nothing when none.
  static std::optional<std::string> matchingDomain(const std::optional<std::string>& host,
                                                   const std::vector<std::string>& entries);

  // The query's items, decoded, name to value; items without a value are skipped, a later
  // item of the same name wins.
  static Value::Dictionary queryParametersFromURL(const URL& url);

  // The link's path, decoded segment by segment, a segment that is not UTF-8 kept
  // percent-encoded as a query value is; nothing when the link has no path.
  static std::optional<std::string> pathOfURL(const URL& url);

  // When the link's text contains `containsString`, the link with one query item per
  // parameter appended after its own; otherwise the link unchanged.
  static URL urlValidatedWithString(const URL& url, std::string_view containsString,
                                    const std::map<std::string, std::string>& parameters);

  // The service's branded short-link domains: three labels or more, and either under the
  // default short-link domain or on a domain whose keyed digest the service publishes.
  static bool isWaypathValid(const URL& url);

  struct WaypathPath {
    std::string path;  // "/shortlink-sdk/v2/<template>?id=<link>", both percent-encoded
    std::string templateId;
    std::string linkId;
  };
  // The short-link lookup of a link with exactly two path segments on a short-link or custom
  // domain; nothing for any other link.
  static std::optional<WaypathPath> getWaypathPath(std::string_view text, bool isCustomDomain);

  // A link that opened the app, from its text. The platform's URL type takes no text that is
  // not UTF-8; libcurl would, and the link would then make the launch body that reports it
  // unwritable.
  static std::optional<URL> linkFromText(std::string_view text);

  // True when the text holds a character other than white space.
  static bool isValidDeeplink(std::string_view text);

  // Every byte but letters, digits and "-._~" as %XX: safe in a path segment and a query
  // value alike.
  static std::string percentEncodeComponent(std::string_view text);

  // A fresh version-4 UUID in upper case, as the platform writes them.
  static std::string newUUID();

  TKSDKLinkUtils() = delete;
};

}  // namespace trakelle
