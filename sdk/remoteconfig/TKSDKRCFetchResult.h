#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/URLError.h"
#include "remoteconfig/TKSDKRCMetadata.h"

namespace trakelle {

// What one fetch of the configuration gave.
struct TKSDKRCFetchResult {
  enum Status : std::int64_t {
    ResponseArrived = 0,  // any HTTP status: the answer is judged by its signature
    NoFetchNeeded = 1,
    Failed = 2,  // no answer at all
  };

  std::int64_t status = NoFetchNeeded;
  double maxAge = 0;
  std::optional<TKSDKRCMetadata> metadata;
  std::optional<std::string> data;
  // The "x-tk-date" header as sent: seconds since 1970 as text.
  std::optional<std::string> CDNConfigTTL;
  std::optional<std::string> CDNToken;
  // The "x-amz-meta-tk-auth-v1" header.
  std::optional<std::string> CDNSignature;
  std::optional<URLError> error;
};

}  // namespace trakelle
