#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URLResponse.h"

namespace trakelle {

// What the service says when it refuses a request (a 4xx answer): said at the ordinary
// level by every path that talks to the service, since the status alone does not tell a
// game which of its settings is wrong.
class TKSDKRefusal {
 public:
  // The service's reason: the message of its JSON error body ("error", "message" or the
  // first of "errors", each a text or an object with a message), else the body itself; one
  // line of printable ASCII, cut short, with the developer key (secret) masked.
  static std::string reason(const std::optional<std::string>& body, std::string_view secret);
  // Logs "[HTTP] The service refused the request to HOST/PATH (status): reason" for a 4xx
  // answer; nothing for any other.
  static void logIfRefused(const URLResponse& response, const std::optional<std::string>& body,
                           std::string_view secret);

  TKSDKRefusal() = delete;
};

}  // namespace trakelle
