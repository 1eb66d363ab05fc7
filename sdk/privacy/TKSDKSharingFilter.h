#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trakelle {

// The partners the service must not share this user's data with: partner identifiers in
// lower case, or exactly ["all"].
class TKSDKSharingFilter {
 public:
  static constexpr std::size_t kMaxIdentifierLength = 45;

  // The filter the host's list becomes: identifiers of 1 to 45 letters, digits (of any
  // script) and underscores, counted in UTF-16 units, are kept (lower-cased, in order,
  // duplicates included), the others dropped
  // without a word; "all" among them stands for every partner. Nothing when no element is
  // kept or the list is nothing or empty.
  static std::optional<std::vector<std::string>> filtered(const std::optional<std::vector<std::string>>& partners);

  static bool isValidIdentifier(std::string_view identifier);

  TKSDKSharingFilter() = delete;
};

}  // namespace trakelle
