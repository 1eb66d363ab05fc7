#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionUploadStore.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

using namespace std::chrono_literals;

// Plain HTTP on loopback: answers the first request of each connection and keeps the
// connection open, then reads the second request whole and hangs up without a byte, as a
// service does when a kept-alive connection dies under a request it has already taken.
class KeepAliveThenDropServer {
 public:
  KeepAliveThenDropServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveThenDropServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept()
    thread_.join();
    ::close(fd_);
  }
  KeepAliveThenDropServer(const KeepAliveThenDropServer&) = delete;
  KeepAliveThenDropServer& operator=(const KeepAliveThenDropServer&) = delete;

  std::uint16_t port() const { return port_; }
  int requestsRead() const { return requests_.load(); }

 private:
  // One request, head and body (by its Content-Length); false when the peer went away.
  static bool readRequest(int client) {
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t bodyLength = 0;
    if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < headEnd) {
      bodyLength = std::stoul(data.substr(at + 16));
    }
    while (data.size() < headEnd + 4 + bodyLength) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      if (readRequest(client)) {
        ++requests_;
        static constexpr std::string_view kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
        if (::write(client, kAnswer.data(), kAnswer.size()) == static_cast<ssize_t>(kAnswer.size()) &&
            readRequest(client)) {
          ++requests_;
        }
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

struct Outcome {
  std::optional<URLResponse> response;
  std::optional<URLError> error;
};

Outcome run(URLSession& session, const std::string& url, const std::string& method) {
  URLRequest request(*URL::parse(url));
  request.setHTTPMethod(method);
  if (method == "POST") request.setHTTPBody("{\"n\":1}");
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  session
      .dataTask(std::move(request),
                [promise](auto, auto response, auto error) {
                  promise->set_value({std::move(response), std::move(error)});
                })
      ->resume();
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the task never completed";
    return {};
  }
  return future.get();
}

// libcurl sends a request once more on a fresh connection when a reused one closes before
// any answer. The service may already have acted on a POST (a receipt check, a purchase,
// a launch), so a POST fails with the lost connection instead and the caller's own retries
// decide; a GET may still go again.
TEST(URLSessionResendTest, APostIsNotSentAgainWhenAReusedConnectionDies) {
  ScopedTempContainer container;
  struct Case {
    const char* method;
    bool fails;
    int requestsRead;
  };
  for (const Case& c : {Case{"POST", true, 2}, Case{"GET", false, 3}}) {
    KeepAliveThenDropServer server;
    auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration(),
                                    DispatchQueue::serial("test.urlsession.resend"));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/check";

    const Outcome first = run(*session, url, c.method);
    ASSERT_FALSE(first.error) << c.method << ": " << first.error->description();
    ASSERT_TRUE(first.response);
    EXPECT_EQ(first.response->statusCode(), 200) << c.method;

    const Outcome second = run(*session, url, c.method);  // on the kept-alive connection
    if (c.fails) {
      EXPECT_FALSE(second.response) << c.method;
      ASSERT_TRUE(second.error) << c.method;
      EXPECT_EQ(second.error->code(), URLError::Code::networkConnectionLost) << second.error->description();
    } else {
      EXPECT_FALSE(second.error) << c.method;
      ASSERT_TRUE(second.response) << c.method;
      EXPECT_EQ(second.response->statusCode(), 200) << c.method;
    }
    EXPECT_EQ(server.requestsRead(), c.requestsRead) << c.method;
  }
}

// The background session keeps an upload on disk for a later run when the service could
// not be reached. One whose kept-alive connection died after the service read it is no
// such upload: an uninstall registration or a statistics call would be counted twice.
TEST(URLSessionResendTest, ABackgroundUploadLostAfterItWentOutIsNotSentAgainLater) {
  ScopedTempContainer container;
  const std::string identifier = "com.trakelle.test.resend";
  auto directory = URLSessionUploadStore::directoryFor(identifier);
  ASSERT_TRUE(directory);
  KeepAliveThenDropServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/register";

  auto upload = [&](URLSession& session, const std::string& body) {
    URLRequest request(*URL::parse(url));
    request.setHTTPMethod("POST");
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    session
        .uploadTask(std::move(request), body,
                    [promise](auto, auto response, auto error) {
                      promise->set_value({std::move(response), std::move(error)});
                    })
        ->resume();
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the upload never completed";
      return Outcome{};
    }
    return future.get();
  };

  {
    auto session = URLSession::make(URLSessionConfiguration::backgroundConfiguration(identifier),
                                    DispatchQueue::serial("test.urlsession.resend.background"));
    ASSERT_TRUE(session);
    const Outcome first = upload(*session, "token-1");
    ASSERT_TRUE(first.response) << (first.error ? first.error->description() : "");
    const Outcome second = upload(*session, "token-2");  // dies on the kept-alive connection
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->code(), URLError::Code::networkConnectionLost) << second.error->description();
  }
  EXPECT_EQ(server.requestsRead(), 2);
  EXPECT_TRUE(FileSystem::listDirectory(*directory).empty()) << "the service already read token-2";

  // A later run: its session sends whatever was left, and this time nothing is.
  auto next = URLSession::make(URLSessionConfiguration::backgroundConfiguration(identifier),
                               DispatchQueue::serial("test.urlsession.resend.background"));
  ASSERT_TRUE(next);
  const Outcome third = upload(*next, "token-3");
  ASSERT_TRUE(third.response) << (third.error ? third.error->description() : "");
  next.reset();
  EXPECT_EQ(server.requestsRead(), 3);
}

}  // namespace
}  // namespace trakelle
