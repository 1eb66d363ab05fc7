#include "TestServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "TlsIdentity.h"

namespace trakelle {

namespace {

// A TCP socket bound to 127.0.0.1 on a free port; listening when asked.
int boundSocket(std::uint16_t& port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel choose, so getsockname() has to follow bind() to learn the number.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (listening && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

HttpsTestServer::HttpsTestServer(const TlsIdentity& identity) : server_(identity.certificate(), identity.privateKey()) {
  if (!server_.is_valid()) throw std::runtime_error("the HTTPS test server has no usable certificate");
  server_.set_keep_alive_max_count(1000);
  // Bounds how long stop() waits for a client that keeps its connection open.
  server_.set_keep_alive_timeout(1);
  server_.set_tcp_nodelay(true);
}

// Without start() there is no thread to join, so nothing needs stopping.
HttpsTestServer::~HttpsTestServer() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

void HttpsTestServer::start() {
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the HTTPS test server cannot bind");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the accept loop runs would be lost; the socket already queues clients.
  while (!server_.is_running()) std::this_thread::yield();
}

RefusingPort::RefusingPort() { fd_ = boundSocket(port_, false); }
RefusingPort::~RefusingPort() { ::close(fd_); }

SilentServer::SilentServer() { fd_ = boundSocket(port_, true); }
SilentServer::~SilentServer() { ::close(fd_); }

DroppingServer::DroppingServer() {
  fd_ = boundSocket(port_, true);
  thread_ = std::thread([this] { serve(); });
}

DroppingServer::~DroppingServer() {
  // Wakes the blocked accept().
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

void DroppingServer::serve() {
  for (;;) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The shutdown in the destructor makes accept4() fail, which ends the loop and lets join()
    // return.
    if (client < 0) return;
    std::string head;
    char buffer[1024];
    // The blank line may be split over two reads, so the search covers everything gathered so far.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(client);
  }
}

}  // namespace trakelle
