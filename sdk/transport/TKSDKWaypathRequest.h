#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URLResponse.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

// The pieces of a short-link request: the body the service expects, the signature that
// proves the developer key made it, and the reading of the answer.
struct TKSDKWaypathRequest {
  // The signature scheme, part of both the signing key and the signed message.
  static constexpr std::string_view kSignatureVersion = "v2";

  // {"ttl", "data", "brand_domain", "uuid" (fresh each call), "meta"}. Parameters that are
  // not a JSON object are sent as an empty one.
  static Value::Dictionary body(std::int64_t ttl, const std::optional<std::string>& brandDomain,
                                const std::optional<Value>& parameters);

  // HMAC-SHA256 over "POST", "v2" and the body's JSON text (joined by U+2063), keyed with the
  // developer key, the body's "uuid" and "v2"; 64 lowercase hex digits.
  static std::string signature(const Value::Dictionary& body, std::string_view devKey);

  // The link: the body text of a 200 answer that has a MIME type or a body; nothing for any
  // other answer.
  static std::optional<std::string> linkFromAnswer(const std::optional<std::string>& data,
                                                   const std::optional<URLResponse>& response);

  // What a call without the named parameter ("url", "devKey") gets instead of a request.
  static TKSDKError invalidParameter(std::string_view name);

  TKSDKWaypathRequest() = delete;
};

}  // namespace trakelle
