#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace trakelle {

class TlsIdentity;

// cpp-httplib's HTTPS server on 127.0.0.1 and a free port, with the identity's certificate.
// Register routes before start().
class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TlsIdentity& identity);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  httplib::Server& routes() { return server_; }
  void start();
  std::uint16_t port() const { return port_; }

 private:
  httplib::SSLServer server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback port where nothing listens (held bound so nobody else takes it): connecting
// is refused at once.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A server that never answers: the kernel completes the TCP handshake from the listen
// backlog, and then nothing ever comes back.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A plain-HTTP server that reads each request's head and hangs up without answering.
class DroppingServer {
 public:
  DroppingServer();
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void serve();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace trakelle
