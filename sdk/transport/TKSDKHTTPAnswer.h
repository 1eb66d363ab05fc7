#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/URLError.h"
#include "platform/net/URLResponse.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"

namespace trakelle {

// How the HTTP client reads what came back: the information dictionary of an exchange,
// the JSON object of a body, and the error values for what went wrong on the way.
struct TKSDKHTTPAnswer {
  // The platform's code for a document its JSON reader cannot read.
  static constexpr std::int64_t kJSONReadErrorCode = 3840;
  static constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
  // What is read of a launch's or an event's answer at most, decoded: a few hundred bytes
  // of JSON in real use. A body that runs on past it (a stream that never ends, a gzip
  // bomb) is cut there and the exchange counts as unanswered, rather than each try holding
  // the session's whole limit in memory.
  static constexpr std::size_t kMaximumEventAnswerSize = std::size_t{256} * 1024;

  // "statusCode", "taskIdentifier", "data", "dataStr" (when the body is UTF-8), ".Location"
  // (when the answer has one) and "retries".
  static Value::Dictionary information(const URLResponse& response, std::uint64_t taskIdentifier,
                                       const std::optional<std::string>& body, std::int64_t retries);

  // The platform's error for a failed transfer: its domain, code and text, and what libcurl
  // said about it as the debug description.
  static TKSDKError errorFromURLError(const URLError& error);
  // Network error 0 "Request failed" with the transport's error underneath.
  static TKSDKError requestFailed(const URLError& error);
  // The same for a request that leaves the client unsent, with no transport error beneath:
  // dropped from a full buffer, or let go with a facade that was reset away.
  static TKSDKError requestFailed();

  struct ParsedObject {
    std::optional<Value::Dictionary> result;
    std::optional<TKSDKError> error;
  };
  // The body as a JSON object, or why it is none: no body (62), an array (60), text that
  // is not JSON (61, carrying the text), bytes that are neither (the reader's error).
  static ParsedObject parseJSONObject(const std::optional<std::string>& body);

  // The body's JSON object; nothing for anything else.
  static std::optional<Value::Dictionary> dictionaryFromData(const Value::Data* bytes);

  TKSDKHTTPAnswer() = delete;
};

}  // namespace trakelle
