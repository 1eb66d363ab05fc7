#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/net/URLRequest.h"

namespace trakelle {

// How a session behaves. The extra CA file and the connect-to override are the host's
// settings: they reach a configuration from setHostSettings() (or from code that builds
// one), never from anything a request carries.
struct URLSessionConfiguration {
  // Every connection goes to this address and port, whatever host the URL names. TLS still
  // checks the certificate against the URL's host, so real service names are exercised
  // against a local server.
  struct ConnectTo {
    std::string address;  // an IP literal such as "127.0.0.1" or "::1"
    std::uint16_t port = 0;
  };

  struct HostSettings {
    // A PEM file with CA certificates trusted on top of the system's.
    std::optional<std::string> extraCAFile;
    std::optional<ConnectTo> connectTo;
  };

  // Keeps cookies between its requests; the shared session's kind.
  static URLSessionConfiguration defaultConfiguration();
  // No cookies; the kind for a session with a redirect hook.
  static URLSessionConfiguration privateConfiguration();
  // Uploads kept on disk under this identifier until they are answered, across runs.
  static URLSessionConfiguration backgroundConfiguration(std::string identifier);

  // Applies to configurations made afterwards (and to the shared session when it is made
  // afterwards): the host sets these once, before the client starts.
  static void setHostSettings(HostSettings settings);
  static HostSettings hostSettings();

  bool isBackground() const { return identifier.has_value(); }

  std::optional<std::string> identifier;
  bool usesCookies = true;
  // Seconds to get a connection ready (TCP and TLS) before failing with a time-out; a
  // request's own total time-out is the other limit.
  double timeoutIntervalForConnect = 60;
  // A body larger than this fails the task, so a runaway server cannot exhaust memory.
  std::size_t maximumResponseSize = std::size_t{32} * 1024 * 1024;
  std::optional<std::string> extraCAFile;
  std::optional<ConnectTo> connectTo;
  // The body a request goes out with, made from the one it was given when it is sent (a
  // background upload: each time it is sent, in this run or a later one). What a background
  // session keeps on disk is the body as given, so a secret added here never reaches it.
  std::function<std::string(const URLRequest& request)> bodyForSending;
};

}  // namespace trakelle
