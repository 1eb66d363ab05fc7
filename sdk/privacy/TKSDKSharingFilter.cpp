#include "privacy/TKSDKSharingFilter.h"

#include "platform/data/RegularExpression.h"
#include "platform/data/UnicodeText.h"

namespace trakelle {

namespace {

// The pattern the platform's regular expressions apply to partner names: \w and \d of any
// script (combining marks, connector punctuation and the joiners included), and a length
// counted in characters, not in UTF-16 units.
const RegularExpression* identifierPattern() {
  static const std::shared_ptr<const RegularExpression> pattern = RegularExpression::make("^[\\d\\w_]{1,45}$");
  return pattern.get();
}

// The identifier lower-cased as the platform's strings do it, or nothing when it does not
// match over its whole length.
std::optional<std::string> validLowerCased(std::string_view identifier) {
  const RegularExpression* pattern = identifierPattern();
  if (pattern == nullptr || !pattern->matchesWhole(identifier)) return std::nullopt;
  return UnicodeText::lowercased(identifier);
}

}  // namespace

bool TKSDKSharingFilter::isValidIdentifier(std::string_view identifier) {
  const RegularExpression* pattern = identifierPattern();
  return pattern != nullptr && pattern->matchesWhole(identifier);
}

std::optional<std::vector<std::string>> TKSDKSharingFilter::filtered(
    const std::optional<std::vector<std::string>>& partners) {
  if (!partners || partners->empty()) return std::nullopt;
  std::vector<std::string> kept;
  for (const std::string& partner : *partners) {
    auto identifier = validLowerCased(partner);
    if (!identifier) continue;
    if (*identifier == "all") return std::vector<std::string>{"all"};
    kept.push_back(std::move(*identifier));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace trakelle
