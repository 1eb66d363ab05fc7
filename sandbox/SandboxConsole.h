#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "SandboxHttpServer.h"
#include "SandboxRecord.h"

namespace trakelle {

// The sandbox's console: one page on 127.0.0.1 over plain HTTP for a game's developer.
// It lists every request the sandbox records, newest first (or following the newest), with
// its subject, app, install and session, search and filters, and each request opens to its
// decoded body, answer and checks. Beside the list: the integration checklist of each app,
// the privacy ledger of each install (identifiers sent under which consent) and charts. It
// says "connection lost" when the sandbox goes, and starts over by itself when the sandbox
// comes back (a new run). With a record, earlier runs can be opened and any run exported
// as JSON; "clear" starts a new run and keeps the old one in the record.
//
// The page, its script and Chart.js are inside the binary: nothing is fetched from
// elsewhere. Developer keys are hidden as in the transcript, and the page writes every value
// as text.
class SandboxConsole {
 public:
  // Nothing, with the reason in *error, when the port cannot be had. The sandbox must
  // outlive the console.
  // `record`, when given, must outlive the console as well.
  static std::unique_ptr<SandboxConsole> start(const Sandbox& sandbox, std::uint16_t port,
                                               std::vector<std::string> knownKeys, std::string* error = nullptr,
                                               SandboxRecord* record = nullptr);
  ~SandboxConsole();
  SandboxConsole(const SandboxConsole&) = delete;
  SandboxConsole& operator=(const SandboxConsole&) = delete;

  std::uint16_t port() const;
  std::string address() const;
  void stop();

  // The answer to "/requests?after=N": the recorded requests numbered above `after` (and
  // above `floor`, where the run began), the run's name and counts, as JSON text.
  static std::string requestsJson(const Sandbox& sandbox, std::uint64_t after,
                                  const std::vector<std::string>& knownKeys, const std::string& run = "",
                                  std::uint64_t floor = 0, Sandbox::Summary baseline = {}, std::size_t notRecorded = 0);
  static const std::string& page();

  struct State;

 private:
  SandboxConsole(std::unique_ptr<SandboxHttpServer> server, std::shared_ptr<State> state);
  std::unique_ptr<SandboxHttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace trakelle
