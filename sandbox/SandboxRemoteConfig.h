#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "SandboxAnswer.h"
#include "SandboxRequest.h"

namespace trakelle {

// The service's content-delivery host for remote configurations: it finds the app by the
// token in the path, signs the app's document (a custom one with the app's developer key
// and token, a default one with the built-in key) and sends it with the headers the
// client reads. A fault can be scripted in place of the good answer.
class SandboxRemoteConfig {
 public:
  enum class Fault {
    None,
    NoSignature,         // the signature header is left out
    WrongSignature,      // a signature of another document
    TruncatedSignature,  // the first 16 digits only
    NotFound,            // 404 with a body
    Unparsable,          // a signed body that is not JSON
    NoDate,              // no "x-tk-date" header
    Slow,                // the good answer, after kSlowDelay
  };
  static constexpr std::chrono::milliseconds kSlowDelay{3000};

  // A default configuration without features: what every app gets unless given its own.
  static constexpr std::string_view kDefaultDocument = R"({"ver":"default-1","features":{}})";

  // The token the client puts in the path for this app ("id" + app id).
  static std::string cdnToken(std::string_view appId, std::string_view devKey);
  // What the service signs: the document, "ios", "v1" and the reversed token, joined and
  // ending with a separator, under the reversed key.
  static std::string signature(std::string_view document, std::string_view key, std::string_view token);
  static bool isDefaultDocument(std::string_view document);
  // The token in a configuration path ("[/sandbox]/ios/v1/<token>/settings").
  static std::optional<std::string> tokenInPath(std::string_view path);

  // The answer for the app's document; `now` becomes the "x-tk-date" header.
  static SandboxAnswer answer(const std::string& document, std::string_view devKey, std::string_view token, double now,
                              Fault fault = Fault::None);
};

}  // namespace trakelle
