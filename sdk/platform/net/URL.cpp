/*
 * Wraps libcurl's URL parser in an immutable value and goes the other way too, from decoded pieces
 * to text. Both fromComponents and resolve end by handing a finished text to parse, so libcurl
 * judges every URL that comes out. parse looks in a small per-thread store first and leaves the
 * real work to parseUncached, which copies the parts out of a short-lived libcurl handle into one
 * shared block. The query stays encoded in that block and is split and decoded on demand, while
 * building encodes each piece before joining it to the delimiters.
 */
#include "platform/net/URL.h"

#include <array>
#include <cstdlib>

#include "platform/net/URLCurlHandles.h"

namespace trakelle {

namespace {

constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "%" and "#" fall to the default and are encoded whichever set is asked for, so encoding twice is
// not harmless: "%20" would become "%2520".
bool isAllowed(unsigned char c, URLAllowedCharacters allowed) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case '=':
    case ':': case '@': case '/':
      return true;
    case ';': case '?':
      return allowed != URLAllowedCharacters::path;
    default:
      return false;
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

curl::Url handleFor(std::string_view text) {
  curl::ensureGlobalInit();
  // Embedded NULs would silently cut the text short.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  curl::Url handle(curl_url());
  if (!handle) return nullptr;
  const std::string copy(text);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), kParseFlags);
  // An app's own scheme may leave the host out ("myapp:///open").
  if (rc == CURLUE_NO_HOST) {
    rc = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), kParseFlags | CURLU_NO_AUTHORITY);
  }
  if (rc != CURLUE_OK) return nullptr;
  return handle;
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
  curl::Url handle = handleFor(text);
  if (!handle) return std::nullopt;
  auto scheme = readPart(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;

  auto parts = std::make_shared<Parts>();
  parts->text = std::string(text);
  parts->scheme = std::move(*scheme);
  auto& host = parts->host;
  host = readPart(handle.get(), CURLUPART_HOST);
  // "[::1]" is kept as "::1"; fromComponents puts the brackets back when it sees the colon.
  if (host && host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    host = host->substr(1, host->size() - 2);
  }
  if (host && host->empty()) host.reset();
  if (auto port = readPart(handle.get(), CURLUPART_PORT)) parts->port = std::atoi(port->c_str());
  parts->path = readPart(handle.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  // Read without decoding, since a decoded "%26" could no longer be told from the "&" between two
  // items.
  parts->query = readPart(handle.get(), CURLUPART_QUERY);
  parts->fragment = readPart(handle.get(), CURLUPART_FRAGMENT);
  return URL(std::move(parts));
}

std::optional<URL> URL::fromComponents(const URLComponents& components) {
  if (!components.scheme || components.scheme->empty()) return std::nullopt;
  // The text is put together from encoded pieces and then parsed, so libcurl still judges
  // whether it is a URL; its own part setters would rewrite the encoding in lower case.
  std::string text = *components.scheme + "://";
  if (components.host) {
    const std::string& host = *components.host;
    // Any of these would end the host early or change its meaning: "a/b" would spill into the
    // path, and "a@b" would turn "a" into user information. The explicit length of 9 is what
    // brings the final NUL into the set.
    if (host.empty() || host.find_first_of(std::string_view("/?#@[]\\ \0", 9)) != std::string::npos) {
      return std::nullopt;
    }
    text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (components.port) text += ":" + std::to_string(*components.port);
  } else if (components.port) {
    return std::nullopt;
  }
  std::string path = addingPercentEncoding(components.path, URLAllowedCharacters::path);
  // Without the slash the path would run on into the host: "h" and "open" would give "hopen".
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  text += path;
  if (components.queryItems) {
    text += '?';
    bool first = true;
    for (const auto& item : *components.queryItems) {
      if (!first) text += '&';
      first = false;
      text += encodeQueryItemPart(item.name);
      // No value writes "a", an empty one writes "a=", and queryItems keeps the two apart when
      // reading.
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
  curl::Url handle = handleFor(absoluteString());
  if (!handle || reference.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(reference);
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  auto text = readPart(handle.get(), CURLUPART_URL);
  if (!text) return std::nullopt;
  return parse(*text);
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
