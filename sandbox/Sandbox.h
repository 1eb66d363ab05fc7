#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SandboxAnswer.h"
#include "SandboxEndpoint.h"
#include "SandboxHttpServer.h"
#include "SandboxRemoteConfig.h"
#include "SandboxRequest.h"
#include "request/TKSDKServiceContract.h"

namespace trakelle {

// A local stand-in for the attribution service: an HTTPS server on 127.0.0.1 with a
// throwaway certificate authority, which decrypts, verifies and records every request and
// answers as the service would, unless a test has scripted another answer.
//
// Clients reach it under the service's real host names: trust the CA at
// caCertificatePath() and send every host to the sandbox (connectTo() is libcurl's
// CURLOPT_CONNECT_TO entry for that), so the certificate names are checked as they would
// be against the service.
//
// Without a script, the answers are: 404 for a host or path that is no endpoint; 400 when
// the request names an app the sandbox does not know or its body does not decrypt or parse;
// the service's answer for launches, first launches, events and search-ads launches; and a
// plain 200 for everything else (statistics included). A checksum that does not verify is
// recorded as a failed check but answered normally, as the service does not tell a sender
// which of its requests it distrusts.
//
// All members are thread-safe.
class Sandbox {
 public:
  struct Options {
    // 0 picks any free port.
    std::uint16_t port = 0;
    // Where the CA certificate is written (mode 0600). Empty: a private temporary
    // directory, removed when the sandbox stops.
    std::string caCertificatePath;
    // App id -> developer key.
    std::map<std::string, std::string> apps;
    // Domains whose service hosts the certificate names (as "*.domain" and the domain
    // itself) and the router reads. The service hosts under "localhost" are always named,
    // without a prefix and on the tracking domain; a custom host with a prefix of its own
    // needs a domain of two labels or more here (as "sandbox.localhost"), since TLS clients
    // accept a wildcard only there.
    std::vector<std::string> baseDomains{std::string(contract::kDefaultBaseDomain)};
    // Domains whose hosts play e-mail services' click trackers (named on the certificate,
    // answered as SandboxEndpoint::EmailClick): by default a redirect to the link's "to"
    // query value, or a plain page without one.
    std::vector<std::string> emailServiceDomains{"esp-mail.test", "esp-relay.test"};
    // The service's answer to launches and events. It switches the close-of-app statistics
    // request on, so a whole session's traffic shows.
    std::string eventAnswerBody = R"({"monitor":0,"send_background":1})";
    // How long an idle client connection stays open for the next request.
    std::chrono::seconds keepAliveTimeout{1};
    // What a client may make the sandbox hold: connections, the time to send a request,
    // header and body bytes (the idle time-out is keepAliveTimeout).
    SandboxHttpServer::Limits limits;
    // The record keeps the most recent requests only, and of a body (or its plaintext)
    // longer than maxRecordedBodyBytes its first bytes and the digest of the whole; the
    // summary counts every request.
    std::size_t maxRecordedRequests = 10'000;
    std::size_t maxRecordedBodyBytes = 256 * 1024;
    // The record in memory is bounded by bytes as well (an estimate of what each request
    // holds); the most recent request is always kept. A lasting record of every request
    // belongs in a SandboxRecord, fed through onRecorded.
    std::size_t maxRecordedBytes = 32 * 1024 * 1024;
    // App id -> the configuration document the content-delivery host serves it; an app
    // without one gets `defaultConfiguration`. Documents whose "ver" begins with "default"
    // are signed with the built-in key, the others with the app's developer key and token.
    std::map<std::string, std::string> configurations;
    std::string defaultConfiguration{SandboxRemoteConfig::kDefaultDocument};
    SandboxRemoteConfig::Fault configurationFault = SandboxRemoteConfig::Fault::None;
    // Called with every request once it is recorded and before it is answered, one call at
    // a time and in the order of the requests' numbers, on the server's threads.
    std::function<void(const SandboxRequest&)> onRequest;
    // The same call with the recorded request itself, shared and never changed again: for an
    // observer that keeps it, say to show it after the answer has gone out.
    std::function<void(std::shared_ptr<const SandboxRequest>)> onRecorded;
  };

  struct Summary {
    std::size_t requests = 0;
    std::size_t checksPassed = 0;
    std::size_t checksFailed = 0;
  };

  // Listening when it returns; nothing (with the reason in *error) when the certificates,
  // the CA file or the port cannot be had.
  static std::unique_ptr<Sandbox> start(Options options, std::string* error = nullptr);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::uint16_t port() const;
  const std::string& caCertificatePath() const;
  // "::127.0.0.1:<port>": every host and port to the sandbox.
  std::string connectTo() const;

  void addApp(std::string appId, std::string devKey);
  // The document served to that app from now on.
  void setConfiguration(std::string appId, std::string document);
  void setConfigurationFault(SandboxRemoteConfig::Fault fault);

  // The answer to every later request of that endpoint (replacing an earlier script).
  void script(SandboxEndpoint endpoint, SandboxAnswer answer);
  // Answers for the next requests of that endpoint, one each, in the order given; they go
  // before the answer set with script().
  void scriptNext(SandboxEndpoint endpoint, SandboxAnswer answer);
  void clearScripts();

  // Copies of the requests recorded so far (the most recent ones), in order of arrival.
  std::vector<SandboxRequest> requests() const;
  std::vector<SandboxRequest> requests(SandboxEndpoint endpoint) const;
  // The recorded requests numbered above `sequence`.
  std::vector<SandboxRequest> requestsAfter(std::uint64_t sequence) const;
  // Requests received since the start (the record may keep fewer).
  std::size_t requestCount() const;
  // True once at least `count` requests are recorded; false when the timeout passes first
  // or the sandbox stops.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  Summary summary() const;

  // Stops listening, lets every held or delayed answer go (opening the gates that hold
  // them), waits for the answers in flight and removes the private CA directory. Also
  // done on destruction; later calls do nothing.
  void stop();

 private:
  struct Impl;
  explicit Sandbox(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace trakelle
