#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trakelle {

// One request as the HTTP layer received it: the whole body is read (and within its cap)
// before anyone sees it.
struct SandboxHttpRequest {
  std::string method;
  // The request target exactly as sent (path and query).
  std::string target;
  // The percent-decoded path and query parameters.
  std::string path;
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SandboxHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;
  std::string body;
  // When set, the body is what this gives, piece by piece (sent chunked) until it gives
  // nothing: a long answer is never held whole.
  std::function<std::optional<std::string>()> stream;
  // Close the connection without a byte of an answer.
  bool dropConnection = false;
};

// The sandbox's HTTP(S) server, made to stay up while hostile or broken clients use it:
// each connection has a thread of its own (a slow client holds only its own), a request
// must arrive whole within a deadline, the header section and the body are capped before
// they are kept, encoded bodies are refused, the number of connections is capped, and
// stopping closes every client connection at once.
class SandboxHttpServer {
 public:
  struct Limits {
    // Each connection has a thread (with a small stack): enough that a thousand slow
    // clients leave room for a game under test.
    std::size_t maxConnections = 2048;
    // From the connection's start, or the end of its previous answer, until the request is
    // in whole (headers and body). A handler that takes its time is not on this clock.
    std::chrono::milliseconds requestDeadline{10'000};
    // The request line and header section must fit in this many bytes (431 otherwise).
    std::size_t maxHeaderBytes = 64 * 1024;
    // After de-chunking; a bigger body is answered 413 and not kept.
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
    // An idle kept-alive connection is closed after this long.
    std::chrono::seconds idleTimeout{1};
  };

  struct Tls {
    std::string certificatePem;
    std::string privateKeyPem;
  };

  // Runs on the connection's own thread and may block (held answers). The request is the
  // handler's to keep: its body and headers move on rather than being copied.
  using Handler = std::function<SandboxHttpResponse(SandboxHttpRequest&&)>;

  // Listening on 127.0.0.1:port (0 picks a free port) when it returns; plain HTTP without
  // `tls`. Nothing, with the reason in *error, when the port or TLS cannot be had.
  static std::unique_ptr<SandboxHttpServer> start(std::uint16_t port, std::optional<Tls> tls, Limits limits,
                                                  Handler handler, std::string* error = nullptr);
  ~SandboxHttpServer();
  SandboxHttpServer(const SandboxHttpServer&) = delete;
  SandboxHttpServer& operator=(const SandboxHttpServer&) = delete;

  std::uint16_t port() const;
  // Closes the listening socket and every client connection; returns once every
  // connection's thread has ended (handlers must have been let go by then). Later calls
  // do nothing.
  void stop();

  struct Impl;

 private:
  explicit SandboxHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trakelle
