#include "remoteconfig/TKSDKRCValidator.h"

#include "remoteconfig/TKSDKRCConfiguration.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

char lowered(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool TKSDKRCValidator::isConfigurationValid(const TKSDKRCConfiguration& configuration,
                                            const std::optional<std::string>& CDNSignature,
                                            const std::optional<std::string>& CDNToken, std::string_view devKey,
                                            std::string_view defaultValidationKey, std::string* validationResult) {
  const auto result = [&](std::string_view text) {
    if (validationResult != nullptr) *validationResult = std::string(text);
  };
  if (!CDNSignature) {
    result("na");
    return configuration.configType() == TKSDKRCConfiguration::Default;
  }
  const std::string_view key = keyFor(configuration, devKey, defaultValidationKey);
  std::string_view token;
  if (configuration.configType() == TKSDKRCConfiguration::Custom) {
    token = CDNToken ? std::string_view(*CDNToken) : std::string_view();
  }
  const std::string message = configuration.originalData().value_or("");
  const std::string computed =
      signatureWithMessage(message, key, contract::kConfigurationPlatform, contract::kConfigurationAPIVersion, token);
  const bool valid = headerMatchesSignature(*CDNSignature, computed);
  result(valid ? "success" : "invalid");
  return valid;
}

std::string_view TKSDKRCValidator::keyFor(const TKSDKRCConfiguration& configuration, std::string_view devKey,
                                          std::string_view defaultValidationKey) {
  switch (configuration.configType()) {
    case TKSDKRCConfiguration::Default: return defaultValidationKey;
    case TKSDKRCConfiguration::Custom: return devKey;
    default: return {};
  }
}

std::string TKSDKRCValidator::keyDigest(std::string_view key) {
  return TrakelleUtils::hmacSHA256("trakelle remote configuration key", key);
}

std::string TKSDKRCValidator::signatureWithMessage(std::string_view message, std::string_view key,
                                                   std::string_view platform, std::string_view version,
                                                   std::string_view token) {
  const std::string reversedKey = TrakelleUtils::reversedStringFromString(key);
  const std::string reversedToken = TrakelleUtils::reversedStringFromString(token);
  // The last, empty part makes the join end with a separator; dropping it would change every
  // computed signature.
  const std::string joined = TrakelleUtils::signatureJoin({message, platform, version, reversedToken, ""});
  return TrakelleUtils::hmacSHA256(joined, reversedKey);
}

bool TKSDKRCValidator::headerMatchesSignature(std::string_view header, std::string_view signature) {
  // The upper bound also keeps signature[i] in range below. With a 64-digit signature, a 40-digit
  // header is compared with the first 40 digits, while 31 or 65 digits are refused.
  if (header.size() < kMinimumSignatureDigits || header.size() > signature.size()) return false;
  // The length and the character kinds are public; the comparison of the digits is not
  // allowed to tell how many of them were right.
  bool allHex = true;
  unsigned difference = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    // isHexDigit stands first so that it runs for every character; the other way round, && would
    // skip it after the first bad one.
    allHex = isHexDigit(header[i]) && allHex;
    // Differing bits pile up and are never cleared: '3' against '1' leaves 2, whatever follows.
    // The loop therefore has no early exit.
    difference |= static_cast<unsigned>(static_cast<unsigned char>(lowered(header[i])) ^
                                        static_cast<unsigned char>(lowered(signature[i])));
  }
  return allHex && difference == 0;
}

}  // namespace trakelle
