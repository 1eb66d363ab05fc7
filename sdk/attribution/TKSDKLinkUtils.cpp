#include "attribution/TKSDKLinkUtils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/data/Uuid.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

constexpr std::string_view kTokenName = "access_token";
constexpr std::string_view kTokenKey = "access_token=";
constexpr std::string_view kAuthorize = "authorize";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// Decoded text that is not UTF-8 would make the launch body unwritable, and a NUL would
// cut the value short wherever the app reads it as text; either travels percent-encoded
// instead.
std::string utf8OrEncoded(std::string text) {
  if (isValidUtf8(text) && text.find('\0') == std::string::npos) return text;
  return TKSDKLinkUtils::percentEncodeComponent(text);
}

}  // namespace

std::string TKSDKLinkUtils::removeFacebookAccessToken(std::string_view link) {
  // The social login's redirect is found whatever case its scheme is written in and however
  // many slashes follow it; after it, every token goes, not just one: a second
  // "access_token" is as much the user's secret as the first.
  const std::string folded = lowered(link);
  for (std::size_t at = folded.find("fb"); at != std::string::npos; at = folded.find("fb", at + 1)) {
    std::size_t cursor = at + 2;
    while (cursor < folded.size() && isDigit(folded[cursor])) ++cursor;
    if (cursor >= folded.size() || folded[cursor] != ':') continue;
    ++cursor;
    const std::size_t slashes = cursor;
    while (cursor < folded.size() && folded[cursor] == '/') ++cursor;
    if (cursor == slashes) continue;
    // "authorize" as the app's URL type reads it, escapes decoded.
    const std::size_t nameEnd = std::min(folded.find_first_of("/?#", cursor), folded.size());
    const auto name = URL::removingPercentEncoding(std::string_view(folded).substr(cursor, nameEnd - cursor));
    if (!name || lowered(*name) != kAuthorize) continue;
    cursor = nameEnd;
    // One pass, copying what stays: a hostile link may hold the key many thousand times.
    std::string scrubbed(link.substr(0, cursor));
    scrubbed.reserve(link.size());
    std::size_t from = cursor;
    for (std::size_t item = link.find_first_of("?&#", cursor); item != std::string_view::npos;) {
      const std::size_t key = item + 1;
      const std::size_t end = std::min(link.find_first_of("&#", key), link.size());
      const std::string_view text = link.substr(key, end - key);
      // The item's name as the app gets it: escapes decoded, so "%61ccess_token" is the
      // same key. A name holding an encoded "=" would still put the token in the link
      // itself, so it goes too.
      const auto decoded = URL::removingPercentEncoding(text.substr(0, std::min(text.find('='), text.size())));
      const bool isToken = decoded && (*decoded == kTokenName || std::string_view(*decoded).starts_with(kTokenKey));
      if (isToken) {
        // The item goes with one of the ampersands around it, so its neighbours end up
        // joined by one.
        std::size_t start = key;
        std::size_t stop = end;
        if (link[item] == '&' && item >= from) {
          start = item;
        } else if (stop < link.size() && link[stop] == '&') {
          ++stop;
        }
        scrubbed.append(link.substr(from, start - from));
        from = stop;
      }
      // An ampersand taken with the item before no longer joins the next one to anything.
      item = end < link.size() ? end : std::string_view::npos;
    }
    scrubbed.append(link.substr(from));
    return scrubbed;
  }
  return std::string(link);
}

std::optional<std::string> TKSDKLinkUtils::matchingDomain(const std::optional<std::string>& host,
                                                          const std::vector<std::string>& entries) {
  if (!host) return std::nullopt;
  for (const std::string& entry : entries) {
    if (URL::isHostInDomain(*host, entry)) return entry;
  }
  return std::nullopt;
}

std::optional<std::string> TKSDKLinkUtils::pathOfURL(const URL& url) {
  if (url.path().empty()) return std::nullopt;
  std::string path = url.path().starts_with('/') ? "/" : "";
  const auto& segments = url.pathSegments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) path += '/';
    path += utf8OrEncoded(segments[i]);
  }
  return path;
}

Value::Dictionary TKSDKLinkUtils::queryParametersFromURL(const URL& url) {
  Value::Dictionary parameters;
  for (auto& item : url.queryItems()) {
    if (!item.value) continue;
    // Name and value are checked separately, so a value that is not UTF-8 does not change how its
    // name is written.
    parameters.insert_or_assign(utf8OrEncoded(std::move(item.name)), utf8OrEncoded(std::move(*item.value)));
  }
  return parameters;
}

URL TKSDKLinkUtils::urlValidatedWithString(const URL& url, std::string_view containsString,
                                           const std::map<std::string, std::string>& parameters) {
  const std::string& text = url.absoluteString();
  if (text.find(containsString) == std::string::npos || parameters.empty()) return url;
  // Appended to the text as it came, so the link's own part stays byte for byte what the
  // app was opened with.
  const std::size_t fragment = std::min(text.find('#'), text.size());
  std::string appended(text.substr(0, fragment));
  bool first = !url.query();
  // The map is sorted by name, so the same parameters give the same link each time.
  for (const auto& [name, value] : parameters) {
    appended += first ? '?' : '&';
    first = false;
    appended += percentEncodeComponent(name) + "=" + percentEncodeComponent(value);
  }
  appended.append(text.substr(fragment));
  // If the longer text does not parse, the link comes back without the parameters.
  return URL::parse(appended).value_or(url);
}

bool TKSDKLinkUtils::isWaypathValid(const URL& url) {
  const auto& host = url.host();
  if (!host) return false;
  std::vector<std::string_view> labels;
  std::string_view rest = *host;
  for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    labels.push_back(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
  labels.push_back(rest);
  // "go.example.com" has three labels and passes; a bare "example.com" has two and does not.
  if (labels.size() < 3) return false;
  if (host->find(contract::shortLinkDefaultDomain().value()) != std::string::npos) return true;
  // The digest covers the last two labels, so "go.brand.example" is checked as "brand.example" and
  // one digest serves all its sub-domains.
  const std::string lastTwo = std::string(labels[labels.size() - 2]) + "." + std::string(labels.back());
  return TrakelleUtils::hmacSHA256(lastTwo, contract::shortLinkDomainKey().value()) ==
         contract::shortLinkDomainDigest().value();
}

std::optional<TKSDKLinkUtils::WaypathPath> TKSDKLinkUtils::getWaypathPath(std::string_view text, bool isCustomDomain) {
  if (text.empty()) return std::nullopt;
  const auto url = URL::parse(text);
  if (!url) return std::nullopt;
  if (!isWaypathValid(*url) && !isCustomDomain) return std::nullopt;
  // Split before decoding: an encoded "/" belongs to its segment, not between two.
  std::vector<std::string> segments;
  for (const auto& segment : url->pathSegments()) {
    if (!segment.empty()) segments.push_back(segment);
  }
  if (segments.size() != 2) return std::nullopt;
  // "." and ".." keep their meaning in the lookup's path however they were written: the
  // signed request would go to another of the service's paths.
  for (const auto& segment : segments) {
    if (segment == "." || segment == "..") return std::nullopt;
  }
  WaypathPath result;
  result.templateId = segments[0];
  result.linkId = segments[1];
  result.path = "/shortlink-sdk/" + std::string(contract::kShortLinkVersion) + "/" +
                percentEncodeComponent(result.templateId) + "?id=" + percentEncodeComponent(result.linkId);
  return result;
}

bool TKSDKLinkUtils::isValidDeeplink(std::string_view text) {
  // An empty text gives false, as there is no character to find.
  return std::ranges::any_of(text, [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
}

std::string TKSDKLinkUtils::percentEncodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Works byte by byte, so a character of several bytes becomes several escapes: the UTF-8 bytes
    // C3 A9 give "%C3%A9".
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string TKSDKLinkUtils::newUUID() { return randomUuidString(); }

std::optional<URL> TKSDKLinkUtils::linkFromText(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  auto url = URL::parse(text);
  // A link names a place: "mygame:/open" and "mygame:///open" do, "mygame:open" is only
  // text after a scheme.
  if (!url || !std::string_view(text).substr(url->scheme().size() + 1).starts_with('/')) return std::nullopt;
  return url;
}

}  // namespace trakelle
