#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trakelle {

// One name/value pair of a query, both decoded. An item written without "=" has no value.
struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// The pieces a URL is built from. Path, query items and fragment are given decoded;
// building encodes them.
struct URLComponents {
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;
  std::optional<std::vector<URLQueryItem>> queryItems;
  std::optional<std::string> fragment;
};

// Which characters percent-encoding leaves alone (the platform's allowed character sets).
enum class URLAllowedCharacters {
  // Letters, digits and  - . _ ~ ! $ & ' ( ) * + , ; = : @ / ?
  query,
  // As query, without ; and ?
  path,
  // Same set as query.
  fragment,
  // Letters, digits and - . _ ~ only: a value placed in a query by hand, which no
  // character of it may end or split (& + = # % ? and the rest are encoded).
  unreserved,
};

// An absolute URL, parsed by libcurl's URL API. A URL is an immutable value: its text is
// kept as it was given (as the platform's URL type does), its components are read once.
// Copies share the parsed pieces, so passing a URL along a request's way costs no
// allocation.
class URL {
 public:
  // Nothing when the text is not an absolute URL ("scheme:..."), when it has an authority
  // without a valid host (a web URL must name one; "myapp:///open" has none), or when a
  // path segment decodes to a NUL. Schemes libcurl cannot fetch (an app's own scheme) parse
  // too, with or without "//".
  static std::optional<URL> parse(std::string_view text);
  // Nothing when the pieces do not make a URL (no scheme, a host libcurl refuses, ...).
  static std::optional<URL> fromComponents(const URLComponents& components);

  const std::string& absoluteString() const { return parts_->text; }
  // Lower case, as libcurl normalises it.
  const std::string& scheme() const { return parts_->scheme; }
  // Without the brackets of an IPv6 literal.
  const std::optional<std::string>& host() const { return parts_->host; }
  // Only a port written in the URL.
  std::optional<int> port() const { return parts_->port; }
  // Decoded segment by segment (an invalid escape stays as written); empty when the URL has
  // no path.
  const std::string& path() const { return parts_->path; }
  // The path's segments after its leading "/", each decoded on its own, so an encoded "/"
  // stays inside its segment.
  const std::vector<std::string>& pathSegments() const { return parts_->segments; }
  // As written (still percent-encoded), without the "?".
  const std::optional<std::string>& query() const { return parts_->query; }
  const std::optional<std::string>& fragment() const { return parts_->fragment; }
  // The query's items in order, decoded; empty when there is no query.
  std::vector<URLQueryItem> queryItems() const;
  URLComponents components() const;

  // The reference (absolute, or relative such as a Location header's "/next") resolved
  // against this URL as RFC 3986 section 5.2 does it.
  std::optional<URL> resolve(std::string_view reference) const;

  // True when the host is the domain or one of its sub-domains ("click.mail.example" under
  // "mail.example"), compared without regard to case and to a final dot. The one rule for
  // every list of hosts a link or a redirect is held to.
  static bool isHostInDomain(std::string_view host, std::string_view domain);

  // Encodes every byte outside the allowed set as %XX (upper-case hex), UTF-8 bytes
  // included.
  static std::string addingPercentEncoding(std::string_view text, URLAllowedCharacters allowed);
  // Nothing when a "%" is not followed by two hex digits.
  static std::optional<std::string> removingPercentEncoding(std::string_view text);

  friend bool operator==(const URL& a, const URL& b) {
    return a.parts_ == b.parts_ || a.parts_->text == b.parts_->text;
  }

 private:
  struct Parts {
    std::string text;
    std::string scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    std::string path;
    std::vector<std::string> segments;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };

  explicit URL(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}
  static std::optional<URL> parseUncached(std::string_view text);

  // Never null.
  std::shared_ptr<const Parts> parts_;
};

}  // namespace trakelle
