#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SandboxAnswer.h"
#include "SandboxInspector.h"
#include "SandboxRequest.h"

namespace trakelle {

// The service's SKAdNetwork endpoints: the rule sets it hands out, the server-side values it
// computes, and the checks it makes on what the client sends there (the rules and value
// requests' signatures, recomputed from the app's developer key, and every report decoded).
struct SandboxSKAN {
  // Rule sets by name: "engagement", "revenue", "events", "s2s", "expiring" (an events set
  // that carries its own "sk_exp"), "not-a-dictionary". The service's own answer is
  // "events", over the names the demo game logs.
  static std::string rules(std::string_view name);
  static SandboxAnswer rulesAnswer(std::string_view name);

  // A server-side value message; an empty coarse value leaves the key out.
  static std::string conversionValue(int fine, std::string_view coarse = {}, bool lock = false,
                                     int postbackSequenceIndex = 0, double nextWindowTime = 0);

  // Adds the SKAN checks to a request of these endpoints; others are left alone.
  static void inspect(SandboxRequest& request, const std::optional<std::string>& devKey,
                      const SandboxInspector::DevKeyLookup& devKeyFor);

  // The service's answer to the rules and value requests; nothing for other endpoints.
  static std::optional<SandboxAnswer> serviceAnswer(const SandboxRequest& request);

  SandboxSKAN() = delete;
};

}  // namespace trakelle
