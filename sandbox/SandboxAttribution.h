#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxAnswer.h"
#include "SandboxRequest.h"

namespace trakelle {

// The service's side of attribution results and links: it verifies the signatures the
// client puts on conversion-data, deferred-deep-link and short-link requests, and answers
// them (and the e-mail services' click trackers) as the service would.
class SandboxAttribution {
 public:
  // Adds the "tk_sig" check of conversion-data and deferred-deep-link requests and the
  // "Tk-Signature" check of short-link lookups. A short-link lookup names no app, so any
  // known app's key that verifies it will do. `appDevKey`: the key of the app the request
  // names, when the sandbox knows it.
  static void inspect(SandboxRequest& request, const std::optional<std::string>& appDevKey,
                      const std::vector<std::string>& knownDevKeys);

  // Conversion data of a non-organic install, a found deferred deep link, the expansion of
  // a short link; nothing for requests of other endpoints.
  static std::optional<SandboxAnswer> serviceAnswer(const SandboxRequest& request);
  // A redirect to the "to" query value, or a plain page.
  static SandboxAnswer emailClickAnswer(const SandboxRequest& request);

  // The Host header's name (any port dropped) is one of the domains or under one.
  static bool isUnderDomain(std::string_view host, const std::vector<std::string>& domains);

  // The service's formulas, for tests that want to compare.
  static std::string conversionDataSignature(std::string_view millis, std::string_view deviceId,
                                             std::string_view appIdAsSent, std::string_view devKey);
  static std::string deferredDeepLinkSignature(std::string_view timestamp, std::string_view devKey);
  static std::string shortLinkSignature(std::string_view devKey, std::string_view uuid, std::string_view templateId,
                                        std::string_view linkId, std::string_view sdkVersion);
};

}  // namespace trakelle
