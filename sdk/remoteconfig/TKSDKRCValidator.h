#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trakelle {

class TKSDKRCConfiguration;

// Decides whether a fetched configuration comes from the service: its signature header
// must match what the document's bytes sign to under the key its kind calls for.
class TKSDKRCValidator {
 public:
  // A header must carry at least this many hexadecimal digits: a shorter prefix of the
  // signature would be too easy to guess.
  static constexpr std::size_t kMinimumSignatureDigits = 32;

  // `validationResult` becomes "success", "invalid" or "na" (no header at all: only a
  // default configuration, which rests on the connection's TLS, passes then).
  static bool isConfigurationValid(const TKSDKRCConfiguration& configuration,
                                   const std::optional<std::string>& CDNSignature,
                                   const std::optional<std::string>& CDNToken, std::string_view devKey,
                                   std::string_view defaultValidationKey, std::string* validationResult);

  // Lowercase hexadecimal HMAC-SHA256, keyed with the key reversed, of the message, the
  // platform, the version and the reversed token, joined and ending with a separator.
  static std::string signatureWithMessage(std::string_view message, std::string_view key, std::string_view platform,
                                          std::string_view version, std::string_view token);

  // The key a document of this kind is judged with: the validation key for a default
  // configuration, the developer key for a custom one.
  static std::string_view keyFor(const TKSDKRCConfiguration& configuration, std::string_view devKey,
                                 std::string_view defaultValidationKey);
  // What is stored beside an accepted document to tell, in a later process, whether the key
  // it was accepted with is still the one in use; the key itself never goes to the disk.
  static std::string keyDigest(std::string_view key);

  // The header matches: 32 to 64 hexadecimal digits, equal (in either case) to as many
  // leading digits of the signature; compared in constant time.
  static bool headerMatchesSignature(std::string_view header, std::string_view signature);
};

}  // namespace trakelle
