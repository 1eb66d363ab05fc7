#pragma once

#include <optional>
#include <string>

#include "SandboxAnswer.h"
#include "SandboxRequest.h"

namespace trakelle {

// The service's side of purchases and ad revenue: what it checks in the purchase event, the
// receipt check, validate-and-log and ad-revenue requests, and how it answers them.
class SandboxRevenue {
 public:
  // Adds the "purchase", "receipt", "dev_key" or "ad_network" checks a request of these
  // endpoints gets once its body is read; other requests are left alone.
  static void inspect(SandboxRequest& request, const std::optional<std::string>& devKey);

  // The answer to a receipt check or a validate-and-log request: confirmed when every check
  // passed, refused (with the failed check) otherwise. Nothing for other endpoints.
  static std::optional<SandboxAnswer> answer(const SandboxRequest& request);

  // Standard Base64 with padding on one line, decoding to at least one byte.
  static bool isBase64(std::string_view text);
};

}  // namespace trakelle
