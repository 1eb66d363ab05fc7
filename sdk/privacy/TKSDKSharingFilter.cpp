#include "privacy/TKSDKSharingFilter.h"

#include <algorithm>

namespace trakelle {

namespace {

// ASCII only: partner identifiers are the service's own names, and a letter outside ASCII
// has no single lower-case form both sides would agree on.
bool isIdentifierCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string lowerCased(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

bool TKSDKSharingFilter::isValidIdentifier(std::string_view identifier) {
  return !identifier.empty() && identifier.size() <= kMaxIdentifierLength &&
         std::ranges::all_of(identifier, isIdentifierCharacter);
}

std::optional<std::vector<std::string>> TKSDKSharingFilter::filtered(
    const std::optional<std::vector<std::string>>& partners) {
  if (!partners || partners->empty()) return std::nullopt;
  std::vector<std::string> kept;
  for (const std::string& partner : *partners) {
    if (!isValidIdentifier(partner)) continue;
    std::string identifier = lowerCased(partner);
    if (identifier == "all") return std::vector<std::string>{"all"};
    kept.push_back(std::move(identifier));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace trakelle
