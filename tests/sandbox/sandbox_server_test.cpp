#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Sandbox.h"
#include "SandboxClient.h"
#include "platform/io/FileSystem.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

using std::chrono::milliseconds;

// Long enough never to be reached by a working sandbox; only a hang would use it up.
constexpr milliseconds kPatience{30'000};

class SandboxServerTest : public ::testing::Test {
 protected:
  // Registers the one app whose key the default launches are signed with. The fatal assertion
  // matters: when the start fails, GoogleTest skips the test body, which would otherwise
  // dereference an empty sandbox_.
  void SetUp() override {
    Sandbox::Options options;
    options.caCertificatePath = directory_.join("ca.pem");
    options.apps = {{"1234567890", "dev-key-of-the-app"}};
    std::string error;
    sandbox_ = Sandbox::start(options, &error);
    ASSERT_TRUE(sandbox_) << error;
  }

  // Declared before sandbox_ so that it is destroyed after it: the server is gone before the
  // directory holding its CA file is.
  TempDir directory_;
  std::unique_ptr<Sandbox> sandbox_;
};

TEST_F(SandboxServerTest, AValidLaunchIsDecodedVerifiedAndAnsweredAsTheServiceWould) {
  struct stat info {};
  ASSERT_EQ(::stat(sandbox_->caCertificatePath().c_str(), &info), 0);
  EXPECT_EQ(sandbox_->caCertificatePath(), directory_.join("ca.pem"));
  // The mask strips the file type bits from st_mode. What remains must be exactly read and write
  // for the owner, with nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto launch = buildClientRequest({});
  SandboxClient client(*sandbox_);
  const auto exchange = client.post(launch.url, launch.body);
  ASSERT_EQ(exchange.code, CURLE_OK) << curl_easy_strerror(exchange.code);
  EXPECT_EQ(exchange.status, 200);
  // The fixture leaves eventAnswerBody alone, so a default-constructed Options holds the very text
  // the server must send.
  EXPECT_EQ(exchange.body, Sandbox::Options().eventAnswerBody);

  const auto recorded = sandbox_->requests();
  // Fatal, because front() on an empty vector is undefined.
  ASSERT_EQ(recorded.size(), 1u);
  const SandboxRequest& request = recorded.front();
  EXPECT_EQ(request.sequence, 1u);
  EXPECT_EQ(request.endpoint, SandboxEndpoint::Launch);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url(), launch.url);
  EXPECT_EQ(request.header("content-type"), "application/octet-stream");
  EXPECT_EQ(request.body, launch.body);
  EXPECT_TRUE(request.passed("cksm_v2"));
  EXPECT_TRUE(request.passed("ref"));
  EXPECT_TRUE(request.allChecksPassed());
  // bodyValue answers with a pointer that is null for a missing name, so it is checked before the
  // next line dereferences it.
  ASSERT_NE(request.bodyValue("systemversion"), nullptr);
  EXPECT_EQ(*request.bodyValue("systemversion"), Value("17.4"));
  EXPECT_EQ(request.answerStatus, 200);

  const auto summary = sandbox_->summary();
  EXPECT_EQ(summary.requests, 1u);
  // With a single request that passed everything, the running total must equal the number of
  // checks on that request.
  EXPECT_EQ(summary.checksPassed, request.checks.size());
  EXPECT_EQ(summary.checksFailed, 0u);
}

TEST_F(SandboxServerTest, ALargeBodyArrivesWhole) {
  // Big enough for libcurl to ask for "100 Continue" before it sends the body.
  const auto large = buildClientRequest(tamperedLaunch("eventvalue", std::string(64 * 1024, 'x')));
  SandboxClient client(*sandbox_);
  EXPECT_EQ(client.post(large.url, large.body).status, 200);
  const auto request = sandbox_->requests().at(0);
  // The recorded size is compared with what was sent, so a body cut off after the first read would
  // show up here even though the status was 200.
  EXPECT_EQ(request.body.size(), large.body.size());
  EXPECT_TRUE(request.allChecksPassed());
}

TEST_F(SandboxServerTest, ATamperedLaunchIsAnsweredButRecordedAsFailingItsChecksum) {
  const auto tampered = buildClientRequest(tamperedLaunch("timestamp", "1765990099.000000"));
  SandboxClient client(*sandbox_);
  // The body was built from the altered launch, so it can still be decoded; a wrong checksum alone
  // does not change the answer.
  EXPECT_EQ(client.post(tampered.url, tampered.body).status, 200);

  const auto request = sandbox_->requests().at(0);
  EXPECT_TRUE(request.failed("cksm_v2"));
  EXPECT_TRUE(request.passed("ref"));
  // Exactly one failure: changing the timestamp breaks the checksum and leaves the other checks,
  // such as ref, untouched.
  EXPECT_EQ(sandbox_->summary().checksFailed, 1u);
}

TEST_F(SandboxServerTest, UnreadableRequestsAreRecordedAndRefusedWhileTheSandboxKeepsServing) {
  const std::string launchURL = buildClientRequest({}).url;
  struct Case {
    std::string name;
    std::string url;
    std::string body;
    std::string contentType;
    long status;
  };
  const std::vector<Case> cases = {
      {"another developer key", launchURL, buildClientRequest(launchFor("1234567890", "wrong")).body,
       "application/octet-stream", 400},
      {"an unknown app", buildClientRequest(launchFor("42", "dev-key-of-the-app")).url,
       buildClientRequest(launchFor("42", "dev-key-of-the-app")).body, "application/octet-stream", 400},
      {"random bytes", launchURL, std::string("\x00\xff\x10garbage\x80", 11), "application/octet-stream", 400},
      {"no body", launchURL, "", "application/octet-stream", 400},
      {"a JSON array of statistics", "https://abc123-stats.trakelle.com/stats?app_id=1234567890", "[1]",
       "application/text", 400},
      {"no such endpoint", "https://abc123-nothing.trakelle.com/", "x", "text/plain", 404},
  };
  SandboxClient client(*sandbox_);
  for (const auto& c : cases) {
    const auto exchange = client.post(c.url, c.body, c.contentType);
    EXPECT_EQ(exchange.code, CURLE_OK) << c.name;
    EXPECT_EQ(exchange.status, c.status) << c.name;
    EXPECT_NE(exchange.body.find("\"error\""), std::string::npos) << c.name << ": " << exchange.body;
  }
  const auto recorded = sandbox_->requests();
  ASSERT_EQ(recorded.size(), cases.size());
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    EXPECT_FALSE(recorded[i].allChecksPassed()) << cases[i].name;
    EXPECT_FALSE(recorded[i].decodedBody) << cases[i].name;
  }
  // Nothing above hurt the server: the next good request goes through.
  const auto launch = buildClientRequest({});
  EXPECT_EQ(client.post(launch.url, launch.body).status, 200);
  EXPECT_TRUE(sandbox_->requests().back().allChecksPassed());
}

TEST_F(SandboxServerTest, ScriptedAnswersGoOutInOrderBeforeTheStandingScript) {
  const auto launch = buildClientRequest({});
  sandbox_->script(SandboxEndpoint::Launch,
                   SandboxAnswer::withStatus(201, R"({"standing":1})").withHeader("X-Sandbox", "standing"));
  sandbox_->scriptNext(SandboxEndpoint::Launch, SandboxAnswer::withStatus(503));
  sandbox_->scriptNext(SandboxEndpoint::Launch, SandboxAnswer::withStatus(403, "<html>no</html>", "text/html"));
  // Another endpoint's script does not apply to launches.
  sandbox_->script(SandboxEndpoint::InAppEvent, SandboxAnswer::withStatus(500));

  SandboxClient client(*sandbox_);
  std::vector<CurlExchange> exchanges;
  for (int i = 0; i < 4; ++i) exchanges.push_back(client.post(launch.url, launch.body));
  EXPECT_EQ(exchanges[0].status, 503);
  EXPECT_EQ(exchanges[1].status, 403);
  EXPECT_EQ(exchanges[1].body, "<html>no</html>");
  EXPECT_NE(exchanges[1].headers.find("Content-Type: text/html"), std::string::npos);
  for (int i : {2, 3}) {
    EXPECT_EQ(exchanges[i].status, 201);
    EXPECT_EQ(exchanges[i].body, R"({"standing":1})");
    EXPECT_NE(exchanges[i].headers.find("X-Sandbox: standing"), std::string::npos);
  }
  const auto recorded = sandbox_->requests();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].answerStatus, 503);
  EXPECT_EQ(recorded[3].answerStatus, 201);
  // Scripted or not, every request is still verified.
  for (const auto& request : recorded) EXPECT_TRUE(request.allChecksPassed());

  sandbox_->clearScripts();
  EXPECT_EQ(client.post(launch.url, launch.body).status, 200);
}

TEST_F(SandboxServerTest, ARedirectIsAnsweredWithItsLocation) {
  const std::string url = "https://abc123-shortlink.trakelle.com/abc";
  sandbox_->script(SandboxEndpoint::BrandedLink, SandboxAnswer::redirect("https://example.org/landing", 301));
  SandboxClient client(*sandbox_);
  const auto exchange = client.get(url);
  // The client hands back the redirect itself instead of following it, which is what lets the test
  // read the Location header.
  EXPECT_EQ(exchange.status, 301);
  EXPECT_NE(exchange.headers.find("Location: https://example.org/landing"), std::string::npos) << exchange.headers;
}

TEST_F(SandboxServerTest, ADroppedConnectionIsATransportFailureWithoutStatus) {
  const auto launch = buildClientRequest({});
  sandbox_->script(SandboxEndpoint::Launch, SandboxAnswer::dropped());
  SandboxClient client(*sandbox_);
  const auto exchange = client.post(launch.url, launch.body);
  // The server closes without a response, so libcurl reports an error and there is no HTTP status
  // to read, hence 0.
  EXPECT_NE(exchange.code, CURLE_OK);
  EXPECT_EQ(exchange.status, 0);
  const auto recorded = sandbox_->requests();
  ASSERT_FALSE(recorded.empty());
  // The recorded status is empty rather than 0 when no answer was sent. The request had been read
  // and verified by then, so its checks are complete.
  EXPECT_FALSE(recorded.front().answerStatus);
  EXPECT_TRUE(recorded.front().allChecksPassed());
}

TEST_F(SandboxServerTest, AHeldAnswerWaitsUntilTheTestLetsItGo) {
  const auto launch = buildClientRequest({});
  // Shared between the test, which opens it, and the scripted answer, which waits on it.
  auto gate = std::make_shared<SandboxGate>();
  sandbox_->scriptNext(SandboxEndpoint::Launch, SandboxAnswer::withStatus(202).heldBy(gate));

  // The post blocks until the gate opens, so it needs a thread of its own. std::launch::async is
  // required: a deferred task would not start before get(), and the wait below would never see a
  // request.
  auto pending = std::async(std::launch::async, [&] { return SandboxClient(*sandbox_).post(launch.url, launch.body); });
  ASSERT_TRUE(sandbox_->waitForRequests(1, kPatience));
  // The request is recorded and checked while its sender still waits for the answer.
  const auto request = sandbox_->requests().at(0);
  EXPECT_TRUE(request.answerHeld);
  EXPECT_TRUE(request.allChecksPassed());
  // A zero timeout only polls: the future is not ready, which proves that the client is still
  // waiting.
  EXPECT_EQ(pending.wait_for(milliseconds(0)), std::future_status::timeout);

  gate->open();
  // Must follow open(); the other way round this thread would wait for an answer that only it can
  // release.
  const auto exchange = pending.get();
  EXPECT_EQ(exchange.code, CURLE_OK);
  EXPECT_EQ(exchange.status, 202);
}

TEST_F(SandboxServerTest, StoppingLetsHeldAndDelayedAnswersGo) {
  sandbox_->script(SandboxEndpoint::Launch, SandboxAnswer::withStatus(200).heldBy(std::make_shared<SandboxGate>()));
  sandbox_->script(SandboxEndpoint::Statistics, SandboxAnswer::withStatus(200).delayedBy(std::chrono::hours(1)));

  const auto launch = buildClientRequest({});
  auto held = std::async(std::launch::async, [&] { return SandboxClient(*sandbox_).post(launch.url, launch.body); });
  auto delayed = std::async(std::launch::async, [&] {
    return SandboxClient(*sandbox_).post("https://abc123-stats.trakelle.com/stats?app_id=1234567890", "{}",
                                         "application/text");
  });
  ASSERT_TRUE(sandbox_->waitForRequests(2, kPatience));

  sandbox_->stop();
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(delayed.get().status, 200);
  // Stopped: nothing more will come.
  EXPECT_FALSE(sandbox_->waitForRequests(3, kPatience));
}

TEST_F(SandboxServerTest, ConcurrentClientsAreAllRecordedInOneOrder) {
  constexpr int kClients = 6;
  constexpr int kEach = 5;
  const auto launch = buildClientRequest({});
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each thread has a client of its own. Capturing by reference is sound because the threads are
    // joined before launch and the fixture go away.
    clients.emplace_back([&] {
      SandboxClient client(*sandbox_);
      for (int j = 0; j < kEach; ++j) EXPECT_EQ(client.post(launch.url, launch.body).status, 200);
    });
  }
  for (auto& client : clients) client.join();

  const auto recorded = sandbox_->requests();
  ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kClients * kEach));
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    // Sequence numbers start at 1 and match the position in the list. For the 30 requests here
    // they run from 1 to 30, so neither a gap nor a duplicate from racing connections would pass.
    EXPECT_EQ(recorded[i].sequence, i + 1);
    EXPECT_TRUE(recorded[i].allChecksPassed());
  }
  EXPECT_EQ(sandbox_->requests(SandboxEndpoint::Launch).size(), recorded.size());
  EXPECT_TRUE(sandbox_->requests(SandboxEndpoint::InAppEvent).empty());
}

TEST_F(SandboxServerTest, AppsAddedLaterAreKnownAtOnce) {
  const auto launch = buildClientRequest(launchFor("777", "later-key"));
  SandboxClient client(*sandbox_);
  // The first attempt shows that the key is unknown. The same bytes are sent again after addApp
  // and accepted, without a restart or a new connection object.
  EXPECT_EQ(client.post(launch.url, launch.body).status, 400);
  sandbox_->addApp("777", "later-key");
  EXPECT_EQ(client.post(launch.url, launch.body).status, 200);
  EXPECT_TRUE(sandbox_->requests().back().allChecksPassed());
}

// Does not use the fixture, because it needs default options: with no caCertificatePath given, the
// sandbox creates a CA file of its own and has to remove it again.
TEST(SandboxStartTest, APortInUseIsReportedAndTheOwnCAFileGoesAwayOnStop) {
  auto first = Sandbox::start({});
  ASSERT_TRUE(first);
  const std::string privateCA = first->caCertificatePath();
  EXPECT_TRUE(FileSystem::fileExists(privateCA));
  // With a zero timeout and no request so far, the wait returns false instead of blocking.
  EXPECT_FALSE(first->waitForRequests(1, milliseconds(0)));

  Sandbox::Options taken;
  // Takes the port the running sandbox really got, so the clash is certain on whatever machine
  // runs the test.
  taken.port = first->port();
  std::string error;
  EXPECT_FALSE(Sandbox::start(taken, &error));
  EXPECT_NE(error.find(std::to_string(first->port())), std::string::npos) << error;

  first->stop();
  EXPECT_FALSE(FileSystem::fileExists(privateCA));
}

}  // namespace
}  // namespace trakelle
