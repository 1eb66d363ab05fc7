#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxRequest.h"

namespace trakelle {

// What the service checks in the privacy parts of the client's traffic: the consent
// fragment, sharing filter and partner data of launches and events, the push-token
// registration, and the signed reinstall-date request.
namespace SandboxPrivacy {

using DevKeyLookup = std::function<std::optional<std::string>(std::string_view appId)>;

// The head of a TC string's core segment, as the service reads it.
struct TCStringCore {
  int version = 0;
  int cmpId = 0;
  int cmpVersion = 0;
  int policyVersion = 0;
  std::string consentLanguage;
  std::string publisherCountry;
  // The purposes the user consented to, 1 to 24, in order.
  std::vector<int> purposeConsents;
};
// Nothing when the text is no base64url core segment of a version 2 TC string.
std::optional<TCStringCore> decodeTCString(std::string_view tcString);

// The keyed digest the reinstall request is signed with.
std::string reinstallSignature(std::string_view currentDate, std::string_view appId, std::string_view uid,
                               std::string_view devKey);

// Launches and events: "consent_data", "sharing_filter", "partner_data" when present, and a
// note of the earlier installation's date a reinstall reports.
void inspectEventBody(SandboxRequest& request);
// The push-token registration's token and environment (the body is already decoded).
void inspectUninstallRegistration(SandboxRequest& request);
// The reinstall request names its app in the body and signs itself in a header.
void inspectReinstallDetection(SandboxRequest& request, const DevKeyLookup& devKeyFor);

}  // namespace SandboxPrivacy

}  // namespace trakelle
