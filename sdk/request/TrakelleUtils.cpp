#include "request/TrakelleUtils.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "diagnostics/TKSDKLog.h"
#include "platform/app/Bundle.h"
#include "platform/data/Json.h"
#include "platform/base/Platform.h"
#include "platform/app/Runtime.h"
#include "platform/net/URL.h"
#include "request/OpenSSLHandles.h"
#include "common/TKSDKEventOptions.h"
#include "request/TKSDKServiceContract.h"

namespace trakelle {
namespace {

// ---- Digests ------------------------------------------------------------------------------

// Fetched once and never freed: a fetch is a locked provider-store lookup, and pool threads
// may still sign requests while the process exits.
const EVP_MD* sha256Digest() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A context with the digest already chosen: setting it by name costs a provider lookup
// on every signature, while duplicating a prepared context does not. Only ever read.
const EVP_MAC_CTX* hmacSHA256Template() {
  // The initialiser runs once even when threads race here. A null from a failed setup is kept as
  // well, so hmacSHA256 checks for it on every call.
  static EVP_MAC_CTX* const prepared = [] {
    openssl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    openssl::MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) {
      ERR_clear_error();
      return static_cast<EVP_MAC_CTX*>(nullptr);
    }
    // Gives up ownership, so no destructor frees the template while another thread duplicates it.
    // The context holds its own reference to the algorithm, so mac can go away here.
    return ctx.release();
  }();
  return prepared;
}

// The pointer has no terminator and lives only as long as the text, so callers pass the size with
// it. For an empty HMAC key it matters that it is not null: EVP_MAC_init takes a null key as no
// key given.
const std::uint8_t* bytesOf(std::string_view text) {
  // OpenSSL rejects a null pointer even for zero bytes.
  static const std::uint8_t kEmpty = 0;
  return text.empty() ? &kEmpty : reinterpret_cast<const std::uint8_t*>(text.data());
}

// ---- Strings ------------------------------------------------------------------------------

// One decoded code point, or an undecodable byte (codePoint -1), with its byte length.
struct Decoded {
  char32_t codePoint;
  bool valid;
  std::size_t length;
};

// Expects at to be below text.size(). Every rejection reports length 1, so a caller always moves
// forward and looks at the following byte afresh. For E2 81 A3 the lead gives 0x2, the next byte
// makes (0x2 << 6) | 0x01 = 0x81, and the last makes (0x81 << 6) | 0x23 = 0x2063.
Decoded decodeAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead < 0x80) return {lead, true, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, false, 1};
  }
  // Tested before the loop, so a sequence cut off by the end of the text is rejected without
  // reading past the view.
  if (at + length > text.size()) return {0, false, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {0, false, 1};
    cp = (cp << 6) | (next & 0x3F);
  }
  // Rejects encodings longer than needed, values past the Unicode range and surrogates. C0 80, for
  // instance, decodes to 0, which is below the two-byte minimum of 0x80.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, false, 1};
  return {cp, true, length};
}

struct Range {
  char32_t first;
  char32_t last;
};

// Code points that belong to the character before them: combining marks of the common
// scripts, joiners, variation selectors, emoji modifiers and tags.
constexpr Range kExtending[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0903}, {0x093A, 0x093C},   {0x093E, 0x094F},   {0x0951, 0x0957},
    {0x0962, 0x0963}, {0x0981, 0x0983}, {0x09BC, 0x09BC}, {0x09BE, 0x09CD},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200D},   {0x20D0, 0x20FF},   {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

bool extendsPrevious(char32_t cp) {
  return std::ranges::any_of(kExtending, [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

constexpr char32_t kZeroWidthJoiner = 0x200D;

bool isRegionalIndicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Byte length of the user-perceived character starting at `at`.
std::size_t clusterLength(std::string_view text, std::size_t at) {
  const Decoded first = decodeAt(text, at);
  std::size_t end = at + first.length;
  if (!first.valid) return first.length;
  if (first.codePoint == U'\r' && end < text.size() && text[end] == '\n') return 2;
  // Takes at most one partner, so a run of four indicators splits into two flags of 8 bytes each.
  if (isRegionalIndicator(first.codePoint) && end < text.size()) {
    const Decoded next = decodeAt(text, end);
    if (next.valid && isRegionalIndicator(next.codePoint)) end += next.length;
  }
  char32_t previous = first.codePoint;
  while (end < text.size()) {
    const Decoded next = decodeAt(text, end);
    if (!next.valid) break;
    // A joiner is itself in kExtending, and whatever valid character follows it is kept too.
    // Woman, joiner, laptop thus form one cluster of 4 + 3 + 4 = 11 bytes.
    if (!extendsPrevious(next.codePoint) && previous != kZeroWidthJoiner) break;
    end += next.length;
    previous = next.codePoint;
  }
  return end - at;
}

// Returns views into the given text, which must outlive them. Empty parts are kept and there is at
// least one element, so back() is valid on the result: "6.1." gives "6", "1" and "".
std::vector<std::string_view> splitComponents(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find(separator, start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// ---- Serialisation ------------------------------------------------------------------------

void reportJSONFailure(const std::string& reason) {
  TKSDKLog::logException("TrakelleUtils_JSONFromParameters",
                         formatString("Error serializing NSDictionary to NSData: %@", reason));
}

}  // namespace

// ---- Request bodies -----------------------------------------------------------------------

std::optional<TrakelleUtils::Bytes> TrakelleUtils::encryptData(const std::optional<Bytes>& data, std::string_view key,
                                                               TrakelleAES128Crypto::Status* status) {
  if (!data) {
    if (status != nullptr) *status = TrakelleAES128Crypto::Status::Success;
    return Bytes{0xFF};
  }
  return TrakelleAES128Crypto::encrypt(std::span<const std::uint8_t>(*data), key, status);
}

std::optional<TrakelleUtils::Bytes> TrakelleUtils::JSONFromParameters(const Value& dictionary,
                                                                      std::int64_t* statusCode) {
  auto setStatus = [statusCode](std::int64_t value) {
    if (statusCode != nullptr) *statusCode = value;
  };
  try {
    // One pass: the writer checks each value as it reaches it.
    JsonTextResult json = toJson(dictionary);
    if (const JsonError* error = json.error()) {
      setStatus(error->invalidTree ? -1 : kJSONWriteErrorCode);
      // The writer's own words say which value is at fault.
      reportJSONFailure(error->message);
      return std::nullopt;
    }
    const std::string& text = *json.text();
    return Bytes(text.begin(), text.end());
  } catch (const std::exception& exception) {
    setStatus(-2);
    reportJSONFailure(exception.what());
  } catch (...) {
    setStatus(-2);
    reportJSONFailure("unknown exception");
  }
  return std::nullopt;
}

void TrakelleUtils::logRequestContent(std::uint64_t options, std::string_view url, std::string_view body) {
  if (TKSDKLog::nobodyListens(TKSDKLogFlag::Ordinary)) return;
  static constexpr std::string_view kSeparator = "\n<~+~+~+~+~+~+~+~+~+~+~+~+~+~+~+~+~+~+~~+~>\n";
  std::string_view label = "<~+~   SEND Other:   ";
  // The first matching flag decides the label, so the order ranks the flags: options with both the
  // first-launch and the launch bit are logged as First Start.
  if (options & TKSDKEventOptionFirstLaunch) {
    label = "<~+~   SEND First Start:   ";
  } else if (options & TKSDKEventOptionSearchAdsLaunch) {
    label = "<~+~   SEND iAd:   ";
  } else if (options & TKSDKEventOptionLaunch) {
    label = "<~+~   SEND Start:   ";
  } else if (options & TKSDKEventOptionInAppEvent) {
    label = "<~+~   SEND Event:   ";
  } else if (options & TKSDKEventOptionDeferredDeepLink) {
    label = "<~+~   SEND DDL:   ";
  }
  const std::string content = formatString("\n%@%@%@%@\n%@", kSeparator, label, url, kSeparator, body);
  TKSDKLog::logMessage(formatString("%@\n%@", content, kSeparator), TKSDKLogFlag::Ordinary, true);
}

// ---- Digests ------------------------------------------------------------------------------

std::array<std::uint8_t, 32> TrakelleUtils::sha256InBytes(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (sha256Digest() == nullptr ||
      EVP_Digest(bytesOf(text), text.size(), digest.data(), &length, sha256Digest(), nullptr) != 1) {
    // Only a broken OpenSSL installation gets here; an all-zero digest cannot collide
    // with a real one by accident and keeps callers total.
    ERR_clear_error();
    digest.fill(0);
  }
  return digest;
}

std::string TrakelleUtils::sha256(std::string_view text) {
  auto digest = sha256InBytes(text);
  return toHexString(digest.data(), digest.size());
}

std::string TrakelleUtils::hmacSHA256(std::string_view message, std::string_view key) {
  std::array<std::uint8_t, 32> mac{};
  std::size_t length = 0;
  const EVP_MAC_CTX* prepared = hmacSHA256Template();
  // Each call works on its own duplicate, so concurrent calls share only the read-only template.
  openssl::MacCtx ctx(prepared != nullptr ? EVP_MAC_CTX_dup(prepared) : nullptr);
  // Init, update and final have to run in this order, and || stops at the first failure. The null
  // parameter list leaves the digest chosen in the template in force.
  if (!ctx || EVP_MAC_init(ctx.get(), bytesOf(key), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), bytesOf(message), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), mac.data(), &length, mac.size()) != 1 || length != mac.size()) {
    // Only a broken OpenSSL installation gets here; an all-zero MAC never verifies.
    ERR_clear_error();
    mac.fill(0);
  }
  return toHexString(mac.data(), mac.size());
}

std::string TrakelleUtils::signatureJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  // A flag rather than a test for empty text: with the parts "" and "a" the separator still comes
  // before "a", so an empty part keeps its position.
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined += kSignatureSeparator;
    joined += part;
    first = false;
  }
  return joined;
}

std::string TrakelleUtils::signatureJoin(std::span<const std::string> parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += kSignatureSeparator;
    joined += parts[i];
  }
  return joined;
}

// The high nibble comes first, so 0x3C becomes "3c". The call uses the buffer up: converting it
// again gives only zeros.
std::string TrakelleUtils::toHexString(std::uint8_t* buffer, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(length * 2, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[buffer[i] >> 4];
    hex[2 * i + 1] = kDigits[buffer[i] & 0x0F];
    buffer[i] = 0;
  }
  return hex;
}

// ---- Strings ------------------------------------------------------------------------------

std::size_t TrakelleUtils::getUTF8Length(std::string_view text) { return text.size(); }

std::string TrakelleUtils::reversedStringFromString(std::string_view text) {
  std::string reversed(text.size(), '\0');
  std::size_t at = 0;
  std::size_t out = text.size();
  while (at < text.size()) {
    const std::size_t length = clusterLength(text, at);
    out -= length;
    std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), length,
                reversed.begin() + static_cast<std::ptrdiff_t>(out));
    at += length;
  }
  return reversed;
}

std::string TrakelleUtils::unite(std::span<const std::string> parts) {
  std::string united;
  for (const std::string& part : parts) united += part;
  return united;
}

std::string TrakelleUtils::qualifiedAppleAppId(std::string_view appleAppId) { return "id" + std::string(appleAppId); }

std::string TrakelleUtils::concatenate(std::string_view first, std::string_view second, std::string_view third) {
  std::string joined;
  joined.reserve(first.size() + second.size() + third.size());
  joined.append(first).append(second).append(third);
  return joined;
}

bool TrakelleUtils::currentVersionMatchesPattern(std::string_view pattern, std::string_view version) {
  if (pattern.empty() || version.empty()) return false;
  if (pattern == version) return true;
  const auto patternParts = splitComponents(pattern, '.');
  // Two parts are the least that makes patternParts[1] below valid. A pattern without a final "+"
  // can match by equality alone.
  if (patternParts.size() < 2 || patternParts.back() != "+") return false;
  // MAJOR.MINOR.<digits>, with MAJOR and MINOR taken literally from the pattern.
  const auto versionParts = splitComponents(version, '.');
  // With "6.1.+" the version 6.1.12 matches; 6.1 fails on its part count and 6.1.0-beta on its
  // last part.
  return versionParts.size() == 3 && versionParts[0] == patternParts[0] && versionParts[1] == patternParts[1] &&
         isDigits(versionParts[2]);
}

std::optional<std::string> TrakelleUtils::getShortBundleVersion() {
  const auto bundle = Platform::mainBundle();
  if (!bundle) return std::nullopt;
  const auto version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (!version || !version->isString()) return std::nullopt;
  return *version->getIf<std::string>();
}

bool TrakelleUtils::isValidURLFromString(std::string_view text) {
  // The parser reads a C string: text with a NUL inside would be judged by its head only.
  if (text.find('\0') != std::string_view::npos) return false;
  const auto url = URL::parse(text);
  // An absent host and an empty one both fail, so "mailto:name" is refused although it has a
  // scheme.
  return url && !url->scheme().empty() && url->host() && !url->host()->empty();
}

// ---- Host platform ------------------------------------------------------------------------

std::string TrakelleUtils::develomentPlatformName() {
  // Probe order matters: an app can carry several markers (a Unity app with a React
  // Native module is a Unity app).
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"UnityAppController", "ios_unity"},
      {"SEGAnalytics", "ios_segment"},
      {"EXAppDelegateWrapper", "ios_expo"},
      {"RCTView", "ios_reactnative"},
      {"CAPPlugin", "ios_capacitor"},
      {"CDVViewController", "ios_cordova"},
      {"CCEAGLView", "ios_cocos2dx"},
      {"TrakelleAdobeExtension", "ios_adobe_ex"},
      {"TrakelleSdkPlugin", "ios_flutter"},
      {"TrakelleAIRExtension", "ios_adobe_air_ex"},
      {"MPKitTrakelle", "ios_mparticle"},
      {"UE4TKSDKDelegate", "ios_unreal"},
      {"NativeScriptEmbedder", "ios_nativescript"},
      {"XamarinNSThreadObject", "ios_xamarin"},
  };
  const Runtime& runtime = Platform::runtime();
  // The first marker found ends the search, so a new one belongs above every marker that its apps
  // may also carry. With just EXAppDelegateWrapper and RCTView present, the answer is ios_expo.
  for (const auto& [marker, name] : kMarkers) {
    if (runtime.hasClass(marker)) return std::string(name);
  }
  return "ios_native";
}

bool TrakelleUtils::versionRequiresMigration() {
  // Keychain items moved to their current layout in 6.1.3.
  static constexpr std::string_view kMigrationVersion = "6.1.3";
  static const bool requiresMigration = [] {
    const auto current = splitComponents(contract::kSDKVersion, '.');
    const auto migration = splitComponents(kMigrationVersion, '.');
    for (std::size_t i = 0; i < std::max(current.size(), migration.size()); ++i) {
      auto number = [](const std::vector<std::string_view>& parts, std::size_t index) {
        long value = 0;
        if (index < parts.size())
          std::from_chars(parts[index].data(), parts[index].data() + parts[index].size(), value);
        return value;
      };
      const long a = number(current, i);
      const long b = number(migration, i);
      if (a != b) return a > b;
    }
    return true;
  }();
  return requiresMigration;
}

// ---- Dictionary extension -----------------------------------------------------------------

std::string tksdk_stringify(const Value& dictionary) {
  std::string failure;
  try {
    JsonTextResult json = toJson(dictionary);
    if (const std::string* text = json.text()) return *text;
    failure = json.error()->message;
  } catch (const std::exception& exception) {
    failure = exception.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A refused document and an exception both arrive here and are logged alike. The empty string
  // returned afterwards marks the failure, since a written dictionary has at least its braces.
  const std::string line = formatString("Error serializing JSON for stringify %@", failure);
  TKSDKLog::logMessage(line, TKSDKLogFlag::Error, true);
  TKSDKLog::logException("TrakelleUtils_tksdk_stringify", line);
  return {};
}

}  // namespace trakelle
