#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/TKSDKDeviceUtils.h"
#include "platform/data/Value.h"
#include "request/TrakelleAES128Crypto.h"

namespace trakelle {

// The client's shared class operations. Only static members: other subsystems add their
// operations by giving this struct a base of their own (the device operations arrive as
// `struct TKSDKDeviceUtils` in device/, and this becomes
// `struct TrakelleUtils : TKSDKDeviceUtils`), so every caller keeps writing
// `TrakelleUtils::something(...)`.
struct TrakelleUtils : TKSDKDeviceUtils {
  using Bytes = std::vector<std::uint8_t>;

  // ---- Request bodies -------------------------------------------------------------------

  // The payload of `data` under the developer key `key`. No data at all gives the single
  // byte 0xFF; a failed encryption gives nothing, and then nothing must be sent.
  static std::optional<Bytes> encryptData(const std::optional<Bytes>& data, std::string_view key,
                                          TrakelleAES128Crypto::Status* status = nullptr);

  // Compact JSON of a dictionary, or nothing. `statusCode` (callers start it at 0) becomes
  // -1 when the dictionary holds something JSON cannot carry (a date, data, a non-finite
  // number, text that is not UTF-8), -2 when serialisation broke unexpectedly, or
  // kJSONWriteErrorCode when the writer refused; it is left alone on success. Each failure
  // is reported once through the log hub's exception entry.
  static std::optional<Bytes> JSONFromParameters(const Value& dictionary, std::int64_t* statusCode);
  // The platform's error code for a document its JSON writer cannot write.
  static constexpr std::int64_t kJSONWriteErrorCode = 3852;

  // Logs an outgoing request: a label chosen from the options, the URL and the body.
  static void logRequestContent(std::uint64_t options, std::string_view url, std::string_view body);

  // ---- Digests ---------------------------------------------------------------------------

  // SHA-256 of the UTF-8 text: 64 lowercase hex digits, or the 32 bytes.
  static std::string sha256(std::string_view text);
  static std::array<std::uint8_t, 32> sha256InBytes(std::string_view text);

  // The keyed digest: HMAC-SHA256 of `message` under `key` (both as UTF-8 bytes), as 64
  // lowercase hex digits.
  static std::string hmacSHA256(std::string_view message, std::string_view key);

  // Texts that are signed together are joined by U+2063 INVISIBLE SEPARATOR, with no
  // separator at either end.
  static constexpr std::string_view kSignatureSeparator = "\xE2\x81\xA3";
  static std::string signatureJoin(std::initializer_list<std::string_view> parts);
  static std::string signatureJoin(std::span<const std::string> parts);

  // Lowercase hex, two digits a byte. Zeroes each byte once read, so digests of secrets do
  // not linger in the caller's buffer.
  static std::string toHexString(std::uint8_t* buffer, std::size_t length);

  // ---- Strings ---------------------------------------------------------------------------

  static std::size_t getUTF8Length(std::string_view text);
  // Reversed by user-perceived characters: a base character stays with its combining
  // marks, variation selectors and skin-tone modifiers, emoji joined by ZWJ stay one
  // sequence, flags stay whole, CR LF stays in order. Bytes that are not UTF-8 move one
  // by one.
  static std::string reversedStringFromString(std::string_view text);
  static std::string unite(std::span<const std::string> parts);
  // "id" followed by the app id.
  static std::string qualifiedAppleAppId(std::string_view appleAppId);
  // The plain three-part concatenation used to build signing keys.
  static std::string concatenate(std::string_view first, std::string_view second, std::string_view third);

  // Equal texts match; "MAJOR.MINOR.+" matches any "MAJOR.MINOR.<digits>". The pattern's
  // parts are compared as plain text, never interpreted as a regular expression.
  static bool currentVersionMatchesPattern(std::string_view pattern, std::string_view version);

  // Info.plist "CFBundleShortVersionString" of the main bundle.
  static std::optional<std::string> getShortBundleVersion();

  // True when the text parses as a URL with both a scheme and a host.
  static bool isValidURLFromString(std::string_view text);

  // ---- Host platform ---------------------------------------------------------------------

  // The framework the app is built with, from the marker classes registered in the
  // process, probed afresh on every call; "ios_native" when none is present.
  static std::string develomentPlatformName();

  // Whether the keychain layout of an older client (before 6.1.3) may be present and
  // must be migrated; decided once per process.
  static bool versionRequiresMigration();

  // ---- Device operations -----------------------------------------------------------------
  // (provided by TKSDKDeviceUtils once it becomes the base of this struct)

  TrakelleUtils() = delete;
};

// JSON text of a dictionary, or "" when it cannot be written (logged once).
std::string tksdk_stringify(const Value& dictionary);

}  // namespace trakelle
