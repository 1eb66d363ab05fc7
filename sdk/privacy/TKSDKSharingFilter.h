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
  // The filter the host's list becomes: identifiers of 1 to 45 word characters (letters,
  // marks, digits and connectors of any script, counted in code points) are kept
  // (lower-cased, in order, duplicates included), the others dropped without a word; "all"
  // among them stands for every partner. Nothing when no element is kept or the list is
  // nothing or empty.
  static std::optional<std::vector<std::string>> filtered(const std::optional<std::vector<std::string>>& partners);

  static bool isValidIdentifier(std::string_view identifier);

  TKSDKSharingFilter() = delete;
};

}  // namespace trakelle
