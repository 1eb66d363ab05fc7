#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SandboxRequest.h"

namespace trakelle {

// The readable account of what a client sent: one block per request with its endpoint,
// URL, answer, every check and the decoded body. Developer keys never appear in it: the
// values of key fields (body fields, query values under any spelling of the name) are
// replaced, and so is every known key wherever else it shows (bodies of any shape). What
// arrived is printed with terminal controls written out.
class SandboxTranscript {
 public:
  static std::string block(const SandboxRequest& request, const std::vector<std::string>& knownKeys = {});
  // The pieces of a block, for other views of the record (the console page): the URL, any
  // text, and the body's title and text, each with keys hidden and controls written out.
  static std::string shownURL(const SandboxRequest& request, const std::vector<std::string>& knownKeys);
  static std::string shownText(std::string_view text, const std::vector<std::string>& knownKeys);
  static std::pair<std::string, std::string> shownBody(const SandboxRequest& request,
                                                       const std::vector<std::string>& knownKeys);
  static std::string summary(std::size_t requests, std::size_t checksPassed, std::size_t checksFailed);

  static constexpr std::string_view kHiddenKey = "<developer key>";
};

}  // namespace trakelle
