/*
 * Turns an app's document into the answer a configuration request gets, and computes the keyed
 * hashes that go with it. answer() settles the body first, then chooses key and token by whether
 * the document is a default one, has signature() hash the exact body it will send, and adds
 * headers and delay last. cdnToken() derives a token from an app id and developer key, while
 * tokenInPath() extracts one from a request path, so a caller can match the two. Nothing here
 * keeps state between calls.
 */
#include "SandboxRemoteConfig.h"

#include <algorithm>

#include "platform/data/Format.h"
#include "platform/data/Json.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

// None of these bytes is ASCII, so ASCII fields joined with it cannot run into each other. Tokens
// and signatures both depend on it.
constexpr std::string_view kSeparator = "\xE2\x81\xA3";

std::string reversed(std::string_view text) {
  // The service's keys and tokens are ASCII, so reversing the bytes reverses the text.
  std::string out(text);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// Takes the app id without its "id" prefix, which is added here: passing "id123" would hash
// "idid123" and give another token.
std::string SandboxRemoteConfig::cdnToken(std::string_view appId, std::string_view devKey) {
  std::string message(contract::kDefaultBaseDomain);
  message.append(kSeparator).append(contract::kConfigurationAPIVersion).append(kSeparator).append("id").append(appId);
  return TrakelleUtils::hmacSHA256(message, devKey);
}

// With token "abc" and key "k1" the message ends in "cba" and a separator, hashed under "1k". An
// empty token still leaves both separators around it.
std::string SandboxRemoteConfig::signature(std::string_view document, std::string_view key, std::string_view token) {
  std::string message(document);
  message.append(kSeparator).append(contract::kConfigurationPlatform);
  message.append(kSeparator).append(contract::kConfigurationAPIVersion);
  message.append(kSeparator).append(reversed(token)).append(kSeparator);
  return TrakelleUtils::hmacSHA256(message, reversed(key));
}

// A prefix test on "ver", so "default-1" counts and "Default-1" does not. Text that fails to parse
// counts as custom.
bool SandboxRemoteConfig::isDefaultDocument(std::string_view document) {
  const auto parsed = parseJson(document);
  if (!parsed) return false;
  const Value* ver = parsed.value()->find("ver");
  return ver != nullptr && ver->isString() && ver->getIf<std::string>()->starts_with("default");
}

std::optional<std::string> SandboxRemoteConfig::tokenInPath(std::string_view path) {
  if (path.starts_with("/sandbox")) path.remove_prefix(std::string_view("/sandbox").size());
  const std::string prefix =
      "/" + std::string(contract::kConfigurationPlatform) + "/" + std::string(contract::kConfigurationAPIVersion) + "/";
  constexpr std::string_view kSuffix = "/settings";
  if (!path.starts_with(prefix) || !path.ends_with(kSuffix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  path.remove_suffix(kSuffix.size());
  // The token must be a single path segment: "a/b" between prefix and suffix is refused.
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

SandboxAnswer SandboxRemoteConfig::answer(const std::string& document, std::string_view devKey, std::string_view token,
                                          double now, Fault fault) {
  if (fault == Fault::NotFound) {
    return SandboxAnswer::withStatus(404, R"({"error":"no configuration for this token"})");
  }
  const std::string body = fault == Fault::Unparsable ? "<html>not a configuration</html>" : document;
  // Judged from the app's document rather than the body sent, so the unparsable body is signed
  // with the same key the good one would get.
  const bool isDefault = isDefaultDocument(document);
  const std::string key = isDefault ? contract::defaultConfigurationValidationKey().value() : std::string(devKey);
  std::string signed_ = signature(body, key, isDefault ? std::string_view() : token);
  // The extra space yields a well-formed signature that does not match the body sent.
  if (fault == Fault::WrongSignature) signed_ = signature(body + " ", key, isDefault ? std::string_view() : token);
  if (fault == Fault::TruncatedSignature) signed_.resize(16);

  SandboxAnswer answer = SandboxAnswer::withStatus(200, body);
  if (fault != Fault::NoSignature) answer = std::move(answer).withHeader("x-amz-meta-tk-auth-v1", signed_);
  if (fault != Fault::NoDate) answer = std::move(answer).withHeader("x-tk-date", formatString("%.0f", now));
  answer = std::move(answer).withHeader("cf-cache-status", "MISS");
  if (fault == Fault::Slow) answer = std::move(answer).delayedBy(kSlowDelay);
  return answer;
}

}  // namespace trakelle
