#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

// How the last configuration fetch went, reported once with the next launch ("rc").
struct TKSDKRCMetadata {
  std::optional<std::string> CDNToken;
  std::int64_t networkLatency = 0;
  std::int64_t latency = 0;
  std::int64_t responseCode = 0;
  std::optional<std::string> configVersion;
  std::optional<std::string> errorDescription;
  std::optional<std::string> CDNCFCacheStatus;
  // "success", "invalid" or "na"; nothing until the configuration was judged.
  std::optional<std::string> validationResult;

  Value::Dictionary dictionary() const;
};

}  // namespace trakelle
