#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sandbox.h"
#include "SandboxClient.h"
#include "SandboxTranscript.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

using std::chrono::milliseconds;

// A client that writes raw bytes over TLS, as a hostile one would: it sends what it likes,
// as slowly as it likes.
class RawTlsClient {
 public:
  // With handshake false only the TCP connection is made and ssl_ stays null. Then connected()
  // speaks of TCP alone, and waitForPlainClose() is the call to use, because send() and
  // readUntilClosed() need the TLS session.
  RawTlsClient(const Sandbox& sandbox, bool handshake = true) {
    // OpenSSL writes alerts on a socket the server has closed: that is this test's case.
    static const bool pipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeIgnored;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(sandbox.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected_ || !handshake) return;
    context_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(context_.get(), sandbox.caCertificatePath().c_str(), nullptr);
    // Makes the handshake fail unless the server's certificate chains to the sandbox's CA;
    // connected_ then turns false.
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    connected_ = SSL_connect(ssl_.get()) == 1;
  }
  ~RawTlsClient() {
    // The session is freed while its descriptor is still open. SSL_set_fd does not hand over
    // ownership, so the descriptor is closed here.
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  // False once the server has closed the connection.
  bool send(std::string_view bytes) {
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // What the server sends until it closes the connection (or `patience` passes).
  std::string readUntilClosed(milliseconds patience = milliseconds(30'000)) {
    std::string received;
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      pollfd watch{fd_, POLLIN, 0};
      // Bytes that OpenSSL has already decrypted are invisible to poll, so they are asked for
      // first. The 50 ms wait brings the loop back to check the overall time limit.
      if (SSL_pending(ssl_.get()) == 0 && ::poll(&watch, 1, 50) == 0) continue;
      char buffer[4096];
      const int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
      // An orderly close and a connection error both count as closed. If patience runs out
      // instead, closed_ stays false, which tells a silent server from one that hung up.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

  // For a plain TCP connection that never speaks TLS.
  bool waitForPlainClose(milliseconds patience) {
    pollfd watch{fd_, POLLIN, 0};
    // No event within the time means still open. After an event, 0 from recv is an orderly close
    // and -1 an error such as a reset; a received byte gives false.
    if (::poll(&watch, 1, static_cast<int>(patience.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

  bool closed() const { return closed_; }

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// Replaces the apps in the options but keeps the rest, such as limits and the observer. A failed
// start is reported and returns null.
std::unique_ptr<Sandbox> startSandbox(Sandbox::Options options = {}) {
  options.apps = {{"1234567890", "dev-key-of-the-app"}};
  std::string error;
  auto sandbox = Sandbox::start(std::move(options), &error);
  EXPECT_TRUE(sandbox) << error;
  return sandbox;
}

// Without a line break find() gives npos, and the whole answer is returned.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(SandboxHostileTest, SlowClientsDoNotHoldUpOthersAndAreCutAtTheDeadline) {
  Sandbox::Options options;
  options.limits.requestDeadline = milliseconds(300);
  const auto sandbox = startSandbox(options);

  // More slow clients than the old server had workers, each having sent half a request.
  std::vector<std::unique_ptr<RawTlsClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawTlsClient>(*sandbox));
    ASSERT_TRUE(slow.back()->connected());
    // The blank line that ends the headers is missing, so the server keeps waiting for more.
    ASSERT_TRUE(slow.back()->send("POST /api/v6.14/iosevent?app_id=1 HTTP/1.1\r\nHost: localhost\r\n"));
  }
  const auto launch = buildClientRequest({});
  SandboxClient client(*sandbox);
  EXPECT_EQ(client.post(launch.url, launch.body).status, 200);

  // Each slow request is cut once its deadline passes, without an answer.
  for (auto& connection : slow) {
    EXPECT_EQ(connection->readUntilClosed(), "");
    EXPECT_TRUE(connection->closed());
  }
  // A client that never even starts TLS is cut as well.
  RawTlsClient silent(*sandbox, false);
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.waitForPlainClose(milliseconds(30'000)));
  // The launch is the only request that arrived whole; the forty cut ones and the silent
  // connection are not counted.
  EXPECT_EQ(sandbox->requestCount(), 1u);
}

// Slow clients that fill every connection do not keep a prompt one out: past the cap, the
// connection that has waited longest for its request makes room.
TEST(SandboxHostileTest, AClientThatSendsItsRequestIsAnsweredWhenSlowOnesHoldEveryConnection) {
  Sandbox::Options options;
  options.limits.maxConnections = 8;
  options.limits.requestDeadline = milliseconds(60'000);
  const auto sandbox = startSandbox(options);

  // Far more slow ones than the cap and its room for newcomers: each past the cap gets in only
  // by cutting the longest waiting, so the prompt client below is answered by that rule, not
  // because a slot happened to be free.
  std::vector<std::unique_ptr<RawTlsClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawTlsClient>(*sandbox));
    if (i < 8) {
      ASSERT_TRUE(slow.back()->connected());
    }
    if (slow.back()->connected())
      slow.back()->send("POST /api/v6.14/iosevent?app_id=1 HTTP/1.1\r\nHost: localhost\r\n");
  }
  const auto launch = buildClientRequest({});
  for (int round = 0; round < 3; ++round) {
    SandboxClient client(*sandbox);
    EXPECT_EQ(client.post(launch.url, launch.body).status, 200) << "round " << round;
  }
  // The oldest slow one went first, long before its own deadline.
  EXPECT_EQ(slow.front()->readUntilClosed(milliseconds(10'000)), "");
  EXPECT_TRUE(slow.front()->closed());
  EXPECT_EQ(sandbox->requestCount(), 3u);
}

TEST(SandboxHostileTest, StoppingClosesClientConnectionsAtOnce) {
  const auto sandbox = startSandbox();
  RawTlsClient slow(*sandbox);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: localhost\r\nX-A: 1\r\n"));
  // Stopping happens on a second thread so that this one can already be reading when the
  // connection closes.
  std::thread stopper([&] { sandbox->stop(); });
  EXPECT_EQ(slow.readUntilClosed(), "");
  EXPECT_TRUE(slow.closed());
  stopper.join();
}

TEST(SandboxHostileTest, OversizedHeadersAndBodiesAreRefusedBeforeTheyAreKept) {
  Sandbox::Options options;
  // The cap is 65536 bytes. The chunked case below sends 80 chunks of 1024 bytes (400 in
  // hexadecimal), 81920 in total, and so crosses it only while the body is arriving.
  options.limits.maxBodyBytes = 64 * 1024;
  const auto sandbox = startSandbox(options);
  const std::string head = "POST /api/v6.14/iosevent?app_id=1234567890 HTTP/1.1\r\nHost: localhost\r\n";

  struct Case {
    std::string name;
    std::string request;
    std::string expectedStatus;
  };
  std::string manyHeaders = head;
  // Each line carries 1000 characters of value, so the 200 lines come to over 200,000 bytes of
  // headers.
  for (int i = 0; i < 200; ++i) manyHeaders += "X-Flood-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  manyHeaders += "Content-Length: 0\r\n\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 80; ++i) chunked += "400\r\n" + std::string(1024, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"header flood", manyHeaders, "431"},
      {"declared body over the cap", head + "Content-Length: 1000000\r\n\r\n", "413"},
      {"chunked body over the cap", chunked, "413"},
      {"gzip-encoded body", head + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", "415"},
  };
  for (const Case& c : cases) {
    RawTlsClient client(*sandbox);
    ASSERT_TRUE(client.connected()) << c.name;
    // The result is ignored because the server may refuse and close before it has taken all the
    // bytes. The answer read next is what counts.
    client.send(c.request);
    const std::string answer = client.readUntilClosed();
    EXPECT_NE(statusLine(answer).find(c.expectedStatus), std::string::npos) << c.name << ": " << answer;
  }
  EXPECT_EQ(sandbox->requestCount(), 0u);

  // And the sandbox still serves.
  SandboxClient client(*sandbox);
  const auto launch = buildClientRequest({});
  EXPECT_EQ(client.post(launch.url, launch.body).status, 200);
}

TEST(SandboxHostileTest, TheRecordIsBoundedAndCountsEveryRequest) {
  Sandbox::Options options;
  options.maxRecordedRequests = 3;
  options.maxRecordedBodyBytes = 1024;
  const auto sandbox = startSandbox(options);
  SandboxClient client(*sandbox);
  const auto launch = buildClientRequest({});
  // These four launches and the large post below make five requests. With room for three, numbers
  // 3, 4 and 5 remain, hence the front sequence of 3.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.post(launch.url, launch.body).status, 200);
  const std::string big(200 * 1024, 'z');
  client.post("https://launches.localhost/other", big);

  EXPECT_EQ(sandbox->requestCount(), 5u);
  EXPECT_EQ(sandbox->summary().requests, 5u);
  const auto kept = sandbox->requests();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().sequence, 3u);
  const SandboxRequest& last = kept.back();
  // Only the first 1024 of the 204800 bytes are kept, while bodySize still gives the full length.
  EXPECT_EQ(last.body, big.substr(0, 1024));
  EXPECT_EQ(last.bodySize, big.size());
  ASSERT_TRUE(last.bodyDigest);
  EXPECT_EQ(last.bodyDigest->size(), 64u);
}

TEST(SandboxHostileTest, TheObserverSeesRequestsInTheOrderOfTheirNumbers) {
  std::mutex mutex;
  std::vector<std::uint64_t> seen;
  Sandbox::Options options;
  // The observer captures the mutex and the list by reference. Both are declared before the
  // sandbox, so they outlive it.
  options.onRequest = [&](const SandboxRequest& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request.sequence);
  };
  const auto sandbox = startSandbox(options);
  const auto launch = buildClientRequest({});
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      // Each thread has its own client, since a curl handle cannot serve two threads at once.
      // Eight threads with 15 posts each give the 120 expected below.
      SandboxClient client(*sandbox);
      for (int j = 0; j < 15; ++j) client.post(launch.url, launch.body);
    });
  }
  for (auto& thread : clients) thread.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 120u);
  // Numbers start at 1, so entry 0 must hold 1 and entry 119 must hold 120. A gap, a repeat or a
  // swapped pair would fail here.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
}

}  // namespace
}  // namespace trakelle
