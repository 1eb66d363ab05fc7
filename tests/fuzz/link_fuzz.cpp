// Links that open the app and the answers of their resolution: the link's text (line 1) as
// the intake scrubs and parses it, the "Location" an e-mail service's click-tracking link
// redirects to (line 2), and the body of the short-link lookup (the rest), which also stands
// for a push notification's payload that a link is looked for in.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "attribution/TKSDKLinkResolution.h"
#include "attribution/TKSDKLinkUtils.h"
#include "attribution/TKSDKPushPayload.h"
#include "platform/data/Format.h"
#include "request/TrakelleUtils.h"
#include "trakelle/TrakelleDeepLink.h"
#include "transport/TKSDKHTTPAnswer.h"
#include "transport/TKSDKHTTPClientProtocol.h"

using namespace trakelle;

namespace {

const std::vector<std::string> kESPDomains{"click.example", "mail.example.com"};
const std::vector<std::string> kCustomDomains{"go.brand.example", "Links.Example"};
const std::map<std::string, std::string> kAppParameters{{"source", "fuzz"}, {"id", "a b&c"}};

void resolve(const URL& url, const std::optional<std::string>& espOriginal, const Value::Dictionary& answer) {
  auto [link, shortLink, branded] = TKSDKLinkResolution::describe(url, espOriginal, kCustomDomains);
  (void)branded;
  if (shortLink) {
    (void)TKSDKLinkResolution::shortLinkSignature("devkey", "UUID", shortLink->templateId, shortLink->linkId);
    TKSDKLinkResolution::mergeShortLinkAnswer(link, answer);
  }
  if (auto deepLink = TrakelleDeepLink::withWaypath(Value(std::move(link)))) (void)deepLink->toString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::temporaryContainer();
  fuzz::Fields fields(data, size);
  const std::string text = fields.next();
  const std::string location = fields.next();
  const auto answer = TKSDKHTTPAnswer::parseJSONObject(fields.rest()).result.value_or(Value::Dictionary{});

  (void)TrakelleUtils::isValidURLFromString(text);
  (void)TKSDKLinkUtils::isValidDeeplink(text);
  if (const auto url = TKSDKLinkUtils::linkFromText(TKSDKLinkUtils::removeFacebookAccessToken(text))) {
    (void)TKSDKLinkUtils::isWaypathValid(*url);
    const auto appended = TKSDKLinkResolution::appendParameters(*url, "example", kAppParameters);
    (void)appended.link.absoluteString();
    if (TKSDKLinkUtils::matchingDomain(url->host(), kESPDomains)) {
      const Value::Dictionary info{{std::string(TKSDKHTTPResponseInfo::kLocation), Value(location)},
                                   {std::string(TKSDKHTTPResponseInfo::kStatusCode), Value(302)}};
      const auto redirect = TKSDKLinkResolution::redirectTarget(*url, info);
      resolve(redirect.resolved, url->absoluteString(), answer);
    } else {
      resolve(*url, std::nullopt, answer);
    }
  }

  const std::vector<std::vector<std::string>> searchPaths{{"data", "link"}, {"deep_link"}};
  if (auto found = TKSDKPushPayload::findLink(TKSDKPushPayload::kSearchDepth, answer, searchPaths)) {
    if (TrakelleUtils::isValidURLFromString(*found)) (void)TKSDKLinkUtils::linkFromText(*found);
  }
  fuzz::settle();
  return 0;
}
