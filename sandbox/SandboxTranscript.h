#pragma once

#include <cstddef>
#include <string>

#include "SandboxRequest.h"

namespace trakelle {

// The readable account of what a client sent: one block per request with its endpoint,
// URL, answer, every check and the decoded body. Developer keys never appear in it; they
// are replaced wherever a request carries one (body fields, query values).
class SandboxTranscript {
 public:
  static std::string block(const SandboxRequest& request);
  static std::string summary(std::size_t requests, std::size_t checksPassed, std::size_t checksFailed);

  static constexpr std::string_view kHiddenKey = "<developer key>";
};

}  // namespace trakelle
