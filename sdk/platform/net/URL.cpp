#include "platform/net/URL.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "platform/data/Value.h"
#include "platform/net/URLCurlHandles.h"

namespace trakelle {

namespace {

constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isAllowed(unsigned char c, URLAllowedCharacters allowed) {
  if (isUnreserved(c)) return true;
  if (allowed == URLAllowedCharacters::unreserved) return false;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '=':
    case ':':
    case '@':
    case '/': return true;
    case ';':
    case '?': return allowed != URLAllowedCharacters::path;
    default: return false;
  }
}

// A query item's name or value must not be able to end the item or the pair, so the
// separators are encoded too; "+" as well, since many servers read it as a space.
std::string encodeQueryItemPart(std::string_view text) {
  std::string encoded = URL::addingPercentEncoding(text, URLAllowedCharacters::query);
  std::string out;
  out.reserve(encoded.size());
  // The first pass leaves these three literal because a query may hold them. The "%" signs it
  // wrote pass through unchanged: "a&b=c d" becomes "a&b=c%20d", then "a%26b%3Dc%20d".
  for (char c : encoded) {
    switch (c) {
      case '&': out += "%26"; break;
      case '=': out += "%3D"; break;
      case '+': out += "%2B"; break;
      default: out += c;
    }
  }
  return out;
}

// One malformed escape leaves the whole text as it was, with its valid escapes undecoded too:
// "%41%" stays "%41%", not "A%".
std::string decodeLeniently(std::string_view text) {
  if (auto decoded = URL::removingPercentEncoding(text)) return *decoded;
  return std::string(text);
}

std::optional<std::string> readPart(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // libcurl allocates the string and the caller has to free it. It gets an owner before the copy
  // is made, so it is released even if that copy throws.
  curl::String owned(raw);
  return std::string(owned.get());
}

// The five parts of RFC 3986's generic syntax (appendix B), as written. Unlike libcurl,
// which reads "myapp:///open" and "myapp:/open" as the host "open", this keeps an empty
// authority empty and a path without an authority a path.
struct Split {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Split split(std::string_view text) {
  Split parts;
  const std::size_t colon = text.find(':');
  const std::size_t delimiter = text.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && colon < delimiter) {
    bool valid = true;
    for (std::size_t i = 0; i < colon && valid; ++i) valid = isSchemeChar(text[i], i == 0);
    if (valid) {
      parts.scheme = text.substr(0, colon);
      text.remove_prefix(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::size_t end = std::min(text.find_first_of("/?#"), text.size());
    parts.authority = text.substr(0, end);
    text.remove_prefix(end);
  }
  const std::size_t pathEnd = std::min(text.find_first_of("?#"), text.size());
  parts.path = text.substr(0, pathEnd);
  text.remove_prefix(pathEnd);
  if (text.starts_with('?')) {
    const std::size_t end = std::min(text.find('#'), text.size());
    parts.query = text.substr(1, end - 1);
    text.remove_prefix(end);
  }
  if (text.starts_with('#')) parts.fragment = text.substr(1);
  return parts;
}

std::string join(const Split& parts) {
  std::string out;
  if (parts.scheme) out.append(*parts.scheme).append(":");
  if (parts.authority) out.append("//").append(*parts.authority);
  out.append(parts.path);
  if (parts.query) out.append("?").append(*parts.query);
  if (parts.fragment) out.append("#").append(*parts.fragment);
  return out;
}

// What a host may hold once its escapes are decoded: a name the resolver could look up.
// Delimiters, "%", "|", controls and DEL never belong in one, however they were written.
bool isHostByte(unsigned char c) { return isUnreserved(c) || c >= 0x80; }

// The host of an authority, decoded; nothing when it is not a valid one.
std::optional<std::string> validHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string literal(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
    return literal;
  }
  auto decoded = URL::removingPercentEncoding(host);
  if (!decoded || decoded->empty() || !isValidUtf8(*decoded)) return std::nullopt;
  for (char c : *decoded) {
    if (!isHostByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // The resolver reads "127.1" or "0x7f.1" as an address, and libcurl hands it the host
  // decoded: any numeric form but the four plain decimal parts names another host than
  // the one every check here would compare.
  in_addr address{};
  if (::inet_aton(decoded->c_str(), &address) == 1) {
    char plain[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, plain, sizeof plain) == nullptr || *decoded != plain) return std::nullopt;
  }
  return decoded;
}

bool isSchemeNeedingHost(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t next = input.find('/', input.starts_with('/') ? 1 : 0);
      const std::size_t length = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, length));
      input.remove_prefix(length);
    }
  }
  return output;
}

// The path's segments (after the leading "/"), each decoded where its escapes are valid.
std::vector<std::string> decodedSegments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return segments;
  while (true) {
    const std::size_t slash = path.find('/');
    segments.push_back(decodeLeniently(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  // The same few service URLs are parsed for every request a thread makes: the last ones
  // it parsed are kept, and a URL found there is shared rather than parsed again (a URL
  // is immutable, and what libcurl makes of a text never changes).
  constexpr std::size_t kRemembered = 8;
  // One store per thread, so no lock is needed. Slots are refilled in turn and a hit does not move
  // its entry: the ninth different URL replaces the first, however often that one was used.
  thread_local std::array<std::optional<URL>, kRemembered> recent;
  thread_local std::size_t next = 0;
  for (const auto& url : recent) {
    if (url && url->parts_->text == text) return url;
  }
  auto url = parseUncached(text);
  if (url) {
    recent[next] = url;
    next = (next + 1) % kRemembered;
  }
  return url;
}

std::optional<URL> URL::parseUncached(std::string_view text) {
  // Embedded NULs would silently cut the text short; controls and spaces are never part of
  // a URL (libcurl refuses them too).
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  const Split written = split(text);
  if (!written.scheme) return std::nullopt;

  auto parts = std::make_shared<Parts>();
  parts->text = std::string(text);
  parts->scheme = std::string(*written.scheme);
  std::ranges::transform(parts->scheme, parts->scheme.begin(),
                         [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });

  // libcurl fetches "http:/h.com/" or "https:h.com" from the host "h.com", which the generic
  // syntax does not see: a web URL without "//" has no host this type could report.
  if (!written.authority && isSchemeNeedingHost(parts->scheme)) return std::nullopt;
  if (written.authority) {
    std::string_view hostPort = *written.authority;
    const std::size_t at = hostPort.rfind('@');
    const bool hasUserInfo = at != std::string_view::npos;
    if (hasUserInfo) hostPort.remove_prefix(at + 1);
    std::string_view host = hostPort;
    std::optional<std::string_view> port;
    const std::size_t colon = hostPort.rfind(':');
    const std::size_t bracket = hostPort.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon + 1);
    }
    if (port && !port->empty()) {
      if (port->size() > 5 || !std::ranges::all_of(*port, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      const int number = std::atoi(std::string(*port).c_str());
      if (number > 65535) return std::nullopt;
      parts->port = number;
    }
    if (host.empty()) {
      // "myapp:///open" has no host, which an app's own scheme may leave out; a web URL
      // may not, nor may an authority that names a user or a port.
      if (hasUserInfo || port || isSchemeNeedingHost(parts->scheme)) return std::nullopt;
    } else {
      parts->host = validHost(host);
      if (!parts->host) return std::nullopt;
      // libcurl fetches what it reads the text as: a host it reads differently from this one
      // would make every check of the host a check of the wrong one.
      curl::ensureGlobalInit();
      curl::Url handle(curl_url());
      if (!handle || curl_url_set(handle.get(), CURLUPART_URL, parts->text.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
      }
      auto curlHost = readPart(handle.get(), CURLUPART_HOST);
      if (curlHost && curlHost->size() >= 2 && curlHost->front() == '[') {
        curlHost = curlHost->substr(1, curlHost->size() - 2);
      }
      if (!curlHost || ::strcasecmp(curlHost->c_str(), parts->host->c_str()) != 0) return std::nullopt;
    }
  }

  parts->segments = decodedSegments(written.path);
  // A NUL inside a path segment would cut it short wherever it is used as text.
  for (const auto& segment : parts->segments) {
    if (segment.find('\0') != std::string::npos) return std::nullopt;
  }
  if (written.path.starts_with('/')) parts->path = "/";
  for (std::size_t i = 0; i < parts->segments.size(); ++i) {
    if (i > 0) parts->path += '/';
    parts->path += parts->segments[i];
  }
  if (written.query) parts->query = std::string(*written.query);
  if (written.fragment) parts->fragment = std::string(*written.fragment);
  return URL(std::move(parts));
}

std::optional<URL> URL::fromComponents(const URLComponents& components) {
  if (!components.scheme || components.scheme->empty()) return std::nullopt;
  // The text is put together from encoded pieces and then parsed, so libcurl still judges
  // whether it is a URL; its own part setters would rewrite the encoding in lower case.
  std::string text = *components.scheme + ":";
  if (components.host) {
    text += "//";
    const std::string& host = *components.host;
    if (host.empty() || host.find_first_of(std::string_view("/?#@[]\\ \0", 9)) != std::string::npos) {
      return std::nullopt;
    }
    text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (components.port) text += ":" + std::to_string(*components.port);
  } else if (components.port) {
    return std::nullopt;
  }
  std::string path = addingPercentEncoding(components.path, URLAllowedCharacters::path);
  if (components.host && !path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  // Without an authority, a path that begins with "//" would be read as one.
  if (!components.host && path.starts_with("//")) return std::nullopt;
  text += path;
  if (components.queryItems) {
    text += '?';
    bool first = true;
    for (const auto& item : *components.queryItems) {
      if (!first) text += '&';
      first = false;
      text += encodeQueryItemPart(item.name);
      if (item.value) text += '=' + encodeQueryItemPart(*item.value);
    }
  }
  if (components.fragment) text += '#' + addingPercentEncoding(*components.fragment, URLAllowedCharacters::fragment);

  auto url = parse(text);
  // A host that libcurl reads differently (it would have to hold a delimiter) is refused.
  if (!url || url->host().has_value() != components.host.has_value()) return std::nullopt;
  return url;
}

std::vector<URLQueryItem> URL::queryItems() const {
  std::vector<URLQueryItem> items;
  const auto& query = parts_->query;
  if (!query) return items;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "a=1&&b" gives two items, a with "1" and b without a value.
    if (pair.empty()) continue;
    // Only the first "=" separates, so "k=a=b" has the value "a=b".
    const auto equals = pair.find('=');
    URLQueryItem item;
    item.name = decodeLeniently(pair.substr(0, equals));
    if (equals != std::string_view::npos) item.value = decodeLeniently(pair.substr(equals + 1));
    items.push_back(std::move(item));
  }
  return items;
}

// Decoded pieces, fit to be changed and given to fromComponents. The text may not come back the
// same: a query "a=1&&b" is rebuilt as "a=1&b".
URLComponents URL::components() const {
  URLComponents components;
  components.scheme = scheme();
  components.host = host();
  components.port = port();
  components.path = path();
  if (query()) components.queryItems = queryItems();
  if (fragment()) components.fragment = decodeLeniently(*fragment());
  return components;
}

std::optional<URL> URL::resolve(std::string_view reference) const {
  // RFC 3986 section 5.2.2, strict: a reference with a scheme is taken as it stands.
  if (reference.find('\0') != std::string_view::npos) return std::nullopt;
  const Split base = split(absoluteString());
  const Split ref = split(reference);
  std::string path;
  Split target;
  if (ref.scheme) {
    target.scheme = ref.scheme;
    target.authority = ref.authority;
    path = removeDotSegments(ref.path);
    target.query = ref.query;
  } else {
    target.scheme = base.scheme;
    if (ref.authority) {
      target.authority = ref.authority;
      path = removeDotSegments(ref.path);
      target.query = ref.query;
    } else {
      target.authority = base.authority;
      if (ref.path.empty()) {
        path = std::string(base.path);
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.starts_with('/')) {
          path = removeDotSegments(ref.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + std::string(ref.path);
          } else {
            const std::size_t slash = base.path.rfind('/');
            merged = std::string(slash == std::string_view::npos ? std::string_view() : base.path.substr(0, slash + 1));
            merged.append(ref.path);
          }
          path = removeDotSegments(merged);
        }
        target.query = ref.query;
      }
    }
  }
  target.path = path;
  target.fragment = ref.fragment;
  return parse(join(target));
}

bool URL::isHostInDomain(std::string_view host, std::string_view domain) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (host.empty() || domain.empty() || host.size() < domain.size()) return false;
  const std::string_view tail = host.substr(host.size() - domain.size());
  if (::strncasecmp(tail.data(), domain.data(), domain.size()) != 0) return false;
  return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

std::string URL::addingPercentEncoding(std::string_view text, URLAllowedCharacters allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // As a plain char a byte above 0x7F may be negative, and the shift below would index outside
    // kHex. Unsigned, 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (isAllowed(c, allowed)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> URL::removingPercentEncoding(std::string_view text) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, "%4" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace trakelle
