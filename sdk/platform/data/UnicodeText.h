#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trakelle {

// Unicode text operations as the platform's strings do them (ICU underneath).
class UnicodeText {
 public:
  // The text lower-cased with the root locale's full case mapping (so one character may
  // become several, and a final sigma is written as one); nothing when it is not UTF-8.
  static std::optional<std::string> lowercased(std::string_view text);

  UnicodeText() = delete;
};

}  // namespace trakelle
