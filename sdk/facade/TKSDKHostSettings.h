#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trakelle/TrakelleHost.h"

namespace trakelle {

// The transport's host settings as the library holds them: what the host set through the
// API, filled in from the environment. Applied to the platform's URL sessions when a
// client is built.
class TKSDKHostSettings {
 public:
  struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
  };
  // "HOST:PORT" with HOST an address literal ("[::1]:8443" for IPv6); nothing when the
  // text is anything else.
  static std::optional<Endpoint> parseConnectTo(std::string_view text);

  static bool set(const TrakelleHostSettings& settings);
  static TrakelleHostSettings effective();
  // Hands the effective settings to the URL sessions made from now on; a malformed
  // TRAKELLE_CONNECT_TO is logged and left out.
  static void applyToTransport();
  // Forgets what the host set (tests).
  static void reset();
};

}  // namespace trakelle
