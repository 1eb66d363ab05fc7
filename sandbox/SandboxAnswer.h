#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SandboxGate.h"

namespace trakelle {

// How the sandbox answers one request. Tests script these per endpoint; without a script
// the sandbox answers as the service would.
struct SandboxAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited out before answering; cut short when the sandbox stops.
  std::chrono::milliseconds delay{0};
  // When set, the answer waits until the gate opens (or the sandbox stops).
  std::shared_ptr<SandboxGate> gate;
  // Close the connection without sending anything: a transport failure, no HTTP status.
  // libcurl sends a GET once more, on a fresh connection, when a connection it reused
  // closes before any byte of an answer (the client lets it resend nothing else); script
  // the drop of a GET with `script` (every time) rather than `scriptNext`.
  bool dropConnection = false;

  static SandboxAnswer withStatus(int status, std::string body = {}, std::string contentType = "application/json");
  // A 3xx with a Location header.
  static SandboxAnswer redirect(std::string location, int status = 302);
  static SandboxAnswer dropped();

  SandboxAnswer heldBy(std::shared_ptr<SandboxGate> gate) &&;
  SandboxAnswer delayedBy(std::chrono::milliseconds delay) &&;
  SandboxAnswer withHeader(std::string name, std::string value) &&;
};

}  // namespace trakelle
