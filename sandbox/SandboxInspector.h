#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "SandboxRequest.h"
#include "request/TKSDKChecksum.h"

namespace trakelle {

// Reads a request as the service would: finds the app it is for, decrypts its body with
// that app's developer key, parses it, and recomputes what the client signed. Every step
// leaves a check on the request; nothing here throws or gives up on malformed input, since
// a stand-in for the service has to survive whatever a client sends.
class SandboxInspector {
 public:
  // The developer key of an app, or nothing when the sandbox does not know the app.
  using DevKeyLookup = std::function<std::optional<std::string>(std::string_view appId)>;

  // Fills in `appId`, `plaintext`, `decodedBody` and `checks` of a request whose endpoint,
  // path, query, headers and body are set.
  static void inspect(SandboxRequest& request, const DevKeyLookup& devKeyFor);

  // The five state flags of a checksum's 28-digit flag word, or nothing when the word
  // does not decode to one the client can produce.
  static std::optional<TKSDKChecksum::SanityFlags> decodeFlagWord(std::string_view word);
};

}  // namespace trakelle
