#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/data/Value.h"

namespace trakelle {

// Where a push notification's payload keeps the link that the app was opened with: under
// the app's own key paths, under "tk", or in a nested dictionary a few levels down.
struct TKSDKPushPayload {
  static constexpr int kSearchDepth = 4;

  // A URL found along a search path, the text (or the JSON text of a dictionary) under
  // "tk", or the same found in a nested dictionary; nothing otherwise.
  static std::optional<std::string> findLink(int depth, const Value::Dictionary& payload,
                                             const std::vector<std::vector<std::string>>& searchPaths);

  TKSDKPushPayload() = delete;
};

}  // namespace trakelle
