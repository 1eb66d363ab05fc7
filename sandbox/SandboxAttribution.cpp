/*
 * Recomputes the HMAC-SHA256 signatures that clients put on conversion-data, deferred-deep-link
 * and short-link requests, and builds fixed answers for the same endpoints and for e-mail clicks.
 * inspect() picks a check by endpoint; the check gathers the signed parts from path, query,
 * headers or body, runs them through the matching formula and appends the outcome to the request.
 * serviceAnswer() does not look at those outcomes, so a wrong signature does not change the
 * answer. shortLinkIds() serves both the check and the answer, so both split a path alike. Nothing
 * is kept between calls.
 */
#include "SandboxAttribution.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "platform/data/Json.h"
#include "platform/net/URL.h"

namespace trakelle {

namespace {

constexpr std::string_view kSeparator = "\xE2\x81\xA3";  // U+2063
constexpr std::string_view kShortLinkPrefix = "/shortlink-sdk/v2/";

// Written here from the service's side rather than borrowed from the client.
std::string hmacHex(std::string_view message, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, in lower case: the byte 0xAF becomes "af". Signatures are compared as plain
    // text, so one sent in upper case does not match.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

// Separators go between parts only: "a" and "b" give five bytes, as U+2063 takes three in UTF-8.
// The flag, rather than a test for empty text, keeps the separator that follows an empty first
// part.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  bool first = true;
  for (const auto part : parts) {
    if (!first) text += kSeparator;
    first = false;
    text += part;
  }
  return text;
}

void addCheck(SandboxRequest& request, std::string name, bool passed, std::string detail) {
  request.checks.push_back(SandboxCheck{std::move(name), passed, std::move(detail)});
}

std::string jsonText(const Value& value) {
  const auto json = toJson(value);
  // A value that cannot be written as JSON becomes an empty object, so the answer's body still
  // parses.
  return json ? *json.text() : std::string("{}");
}

struct ShortLinkIds {
  std::string templateId;
  std::string linkId;
};

// GET /shortlink-sdk/v2/ab12?id=xy gives template "ab12" and link "xy". Another method, an empty
// template, a further slash or a missing id gives nothing.
std::optional<ShortLinkIds> shortLinkIds(const SandboxRequest& request) {
  if (request.method != "GET" || !request.path.starts_with(kShortLinkPrefix)) return std::nullopt;
  std::string templateId = request.path.substr(kShortLinkPrefix.size());
  auto linkId = request.queryValue("id");
  if (templateId.empty() || templateId.find('/') != std::string::npos || !linkId) return std::nullopt;
  return ShortLinkIds{std::move(templateId), std::move(*linkId)};
}

// A missing part is a failed check even when the app is unknown. With all parts there but no key
// to compare with, no check is added at all.
void checkConversionData(SandboxRequest& request, const std::optional<std::string>& devKey) {
  const auto millis = request.header("tk_request_epoch_ms");
  const auto sent = request.header("tk_sig");
  const auto deviceId = request.queryValue("device_id");
  if (!millis || !sent || !deviceId) {
    addCheck(request, "tk_sig", false, "tk_sig, tk_request_epoch_ms or device_id missing");
    return;
  }
  if (!devKey) return;
  // The last path segment, exactly as the client wrote it, since that text is what it signed.
  // Without a slash, npos + 1 wraps to 0 and the whole path is taken.
  const std::string appIdAsSent = request.path.substr(request.path.rfind('/') + 1);
  const std::string expected = SandboxAttribution::conversionDataSignature(*millis, *deviceId, appIdAsSent, *devKey);
  addCheck(request, "tk_sig", *sent == expected,
           *sent == expected ? "HMAC of time " + *millis + ", device and app: " + *sent
                             : "expected " + expected + ", received " + *sent);
}

void checkDeferredDeepLink(SandboxRequest& request, const std::optional<std::string>& devKey) {
  const auto sent = request.queryValue("tk_sig");
  const Value* timestamp = request.bodyValue("timestamp");
  // The timestamp goes into the signed message as text, so a JSON number counts as missing.
  if (!sent || timestamp == nullptr || !timestamp->isString()) {
    addCheck(request, "tk_sig", false, "tk_sig or the body's timestamp missing");
    return;
  }
  if (!devKey) return;
  const std::string expected = SandboxAttribution::deferredDeepLinkSignature(*timestamp->asString(), *devKey);
  addCheck(request, "tk_sig", *sent == expected,
           *sent == expected ? "HMAC of timestamp " + *timestamp->asString() + ": " + *sent
                             : "expected " + expected + ", received " + *sent);
  // Judged whether or not the signature matched, but not reached when the app's key is unknown.
  // is_first may have any type; request_id must be a string.
  const Value* requestId = request.bodyValue("request_id");
  addCheck(request, "ddl_body",
           requestId != nullptr && requestId->isString() && request.bodyValue("is_first") != nullptr,
           "request_id and is_first");
}

void checkShortLink(SandboxRequest& request, const std::vector<std::string>& knownDevKeys) {
  const auto ids = shortLinkIds(request);
  if (!ids) return;
  const auto sent = request.header("Tk-Signature");
  const auto uuid = request.header("Tk-UUID");
  const auto version = request.header("Tk-Meta-Sdk-Ver");
  if (!sent || !uuid || !version) {
    addCheck(request, "Tk-Signature", false, "Tk-Signature, Tk-UUID or Tk-Meta-Sdk-Ver missing");
    return;
  }
  // Each key is tried in turn until one reproduces the signature. With no known keys, any_of is
  // false and the check fails.
  const bool verified = std::ranges::any_of(knownDevKeys, [&](const std::string& key) {
    return SandboxAttribution::shortLinkSignature(key, *uuid, ids->templateId, ids->linkId, *version) == *sent;
  });
  addCheck(request, "Tk-Signature", verified,
           verified ? "HMAC of template " + ids->templateId + " and link " + ids->linkId + ": " + *sent
                    : "no known app's key gives " + *sent);
}

}  // namespace

std::string SandboxAttribution::conversionDataSignature(std::string_view millis, std::string_view deviceId,
                                                        std::string_view appIdAsSent, std::string_view devKey) {
  return hmacHex(joined({millis, deviceId, appIdAsSent}), devKey);
}

std::string SandboxAttribution::deferredDeepLinkSignature(std::string_view timestamp, std::string_view devKey) {
  // The key is used twice: appended to the timestamp without a separator, and again as the HMAC
  // key.
  return hmacHex(std::string(timestamp) + std::string(devKey), devKey);
}

std::string SandboxAttribution::shortLinkSignature(std::string_view devKey, std::string_view uuid,
                                                   std::string_view templateId, std::string_view linkId,
                                                   std::string_view sdkVersion) {
  // The HMAC key differs for each uuid: developer key "k" and uuid "u" give "kuv2". The uuid is
  // also part of the message, so it has to be the one from the request's own header.
  const std::string key = std::string(devKey) + std::string(uuid) + "v2";
  return hmacHex(joined({"GET", "v2", uuid, templateId, linkId, sdkVersion}), key);
}

void SandboxAttribution::inspect(SandboxRequest& request, const std::optional<std::string>& appDevKey,
                                 const std::vector<std::string>& knownDevKeys) {
  switch (request.endpoint) {
    case SandboxEndpoint::ConversionData: checkConversionData(request, appDevKey); return;
    case SandboxEndpoint::DeferredDeepLink: checkDeferredDeepLink(request, appDevKey); return;
    case SandboxEndpoint::BrandedLink: checkShortLink(request, knownDevKeys); return;
    default: return;
  }
}

bool SandboxAttribution::isUnderDomain(std::string_view host, const std::vector<std::string>& domains) {
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  std::string name(host);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 0x7F can be.
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(domains, [&](const std::string& domain) {
    // For the domain "esp-mail.test" (13 characters), "click.esp-mail.test" (19) has its dot at
    // index 19 - 13 - 1 = 5 and matches; "notesp-mail.test" has a letter there and does not. The
    // size test comes first so that the index cannot wrap below zero. Only the host is lowered, so
    // domains must be given in lower case.
    return !domain.empty() && (name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                                                  name[name.size() - domain.size() - 1] == '.'));
  });
}

std::optional<SandboxAnswer> SandboxAttribution::serviceAnswer(const SandboxRequest& request) {
  switch (request.endpoint) {
    case SandboxEndpoint::ConversionData:
      return SandboxAnswer::withStatus(200,
                                       jsonText(Value(Value::Dictionary{{"tk_status", "Non-organic"},
                                                                        {"media_source", "sandbox_network"},
                                                                        {"campaign", "spring_sale"},
                                                                        {"campaign_id", "c-1001"},
                                                                        {"install_time", "2026-03-01 10:00:00.000"},
                                                                        {"iscache", false}})));
    case SandboxEndpoint::DeferredDeepLink:
      return SandboxAnswer::withStatus(
          200,
          jsonText(Value(Value::Dictionary{
              {"found", true},
              {"click_event", Value::Dictionary{{"deep_link_value", "level-7"},
                                                {"match_type", "probabilistic"},
                                                {"media_source", "sandbox_network"},
                                                {"campaign", "spring_sale"},
                                                {"campaign_id", "c-1001"},
                                                {"timestamp", "2026-03-01T09:59:00.000"},
                                                {"custom_params", Value::Dictionary{{"tk_sub1", "gift-100"}}}}}})));
    case SandboxEndpoint::BrandedLink: {
      const auto ids = shortLinkIds(request);
      if (!ids) return std::nullopt;
      // The ids come back in the answer, so a test can tell which link was expanded: template "ab"
      // and link "cd" give "shortlink-ab-cd".
      return SandboxAnswer::withStatus(
          200, jsonText(Value(Value::Dictionary{{"deep_link_value", "shortlink-" + ids->templateId + "-" + ids->linkId},
                                                {"c", "friend_invite"},
                                                {"pid", "sandbox_share"},
                                                {"tk_sub2", ids->linkId}})));
    }
    default: return std::nullopt;
  }
}

SandboxAnswer SandboxAttribution::emailClickAnswer(const SandboxRequest& request) {
  // A "to" value that does not parse as a URL is treated like a missing one and gets the plain
  // page.
  if (const auto to = request.queryValue("to"); to && URL::parse(*to)) return SandboxAnswer::redirect(*to);
  return SandboxAnswer::withStatus(200, "<html><body>Thanks for clicking</body></html>", "text/html");
}

}  // namespace trakelle
