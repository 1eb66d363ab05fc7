#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "SandboxHttpServer.h"

namespace trakelle {

// The sandbox's console: one page on 127.0.0.1 over plain HTTP that lists every request
// the sandbox records as it arrives (time, kind, host and path, each check, the answer, the
// decoded body on click), with the counts of requests and failed checks and filters by
// kind and by failed checks. The page and its script are inside the binary; it asks
// "/requests?after=N" for what is new. Developer keys are hidden as in the transcript, and
// the page writes every value as text.
class SandboxConsole {
 public:
  // Nothing, with the reason in *error, when the port cannot be had. The sandbox must
  // outlive the console.
  static std::unique_ptr<SandboxConsole> start(const Sandbox& sandbox, std::uint16_t port,
                                               std::vector<std::string> knownKeys, std::string* error = nullptr);
  ~SandboxConsole();
  SandboxConsole(const SandboxConsole&) = delete;
  SandboxConsole& operator=(const SandboxConsole&) = delete;

  std::uint16_t port() const;
  std::string address() const;
  void stop();

  // The answer to "/requests?after=N": the recorded requests numbered above `after`, and
  // the counts, as JSON text.
  static std::string requestsJson(const Sandbox& sandbox, std::uint64_t after, const std::vector<std::string>& knownKeys);
  static const std::string& page();

 private:
  explicit SandboxConsole(std::unique_ptr<SandboxHttpServer> server);
  std::unique_ptr<SandboxHttpServer> server_;
};

}  // namespace trakelle
