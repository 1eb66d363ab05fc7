/*
 * Drives URLSession against loopback servers and checks what a completion receives, on which queue
 * it runs and which uploads stay on disk. The fixture makes a test CA and an HTTPS server, but a
 * test adds its routes and calls start() itself before it asks for a configuration with the
 * server's port. Requests keep the service's host name while toServer() sends the connection to
 * loopback, and PendingOutcome turns the callback into a future the test can wait on. Time-outs
 * and upload ages follow a ManualClock installed through Platform, so tests move time forward
 * themselves. The last fixture leaves the session out and works on the upload store directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <vector>
#include <thread>
#include <latch>

#include "TestServers.h"
#include "TlsIdentity.h"
#include "platform/time/Clock.h"
#include "platform/time/ManualClock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionUploadStore.h"
#include "support/RecordingSystemLog.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Only a bound on a wait for an event that is due at once, never a delay the test relies on.
constexpr auto kPatience = 30s;
// The test certificate is issued for this name, and connectTo takes the connections for it to
// loopback.
constexpr const char* kServiceHost = "launches.trakelle.com";

// What one completion delivered. onDelegateQueue tells whether the callback ran on the queue given
// to completion(), which in some tests is a task's own queue and not the session's delegate queue.
struct Outcome {
  std::optional<std::string> data;
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  bool onDelegateQueue = false;
};

// A task's completion as a future; the state is shared so a late completion is harmless.
struct PendingOutcome {
  // Must stay declared before future: members are initialised in declaration order, and future is
  // taken from this promise.
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::shared_future<Outcome> future = promise->get_future().share();

  // The callback holds its own reference to the promise, so it may outlive this object. It can run
  // once: a second set_value() throws std::future_error. isCurrent() is asked inside the callback,
  // since only there does it tell which queue is running it.
  URLSessionCompletion completion(std::shared_ptr<DispatchQueue> queue) const {
    return [promise = promise, queue](auto data, auto response, auto error) {
      promise->set_value({std::move(data), std::move(response), std::move(error), queue->isCurrent()});
    };
  }
  // After a time-out the caller gets an empty Outcome, so its checks on response or error fail
  // too, and the test ends instead of hanging. The future is shared, so get() may be called again.
  Outcome get() const {
    if (future.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the task never completed";
      return {};
    }
    return future.get();
  }
};

// ASSERT_TRUE cannot be used in a function that returns a value, so a text that does not parse is
// recorded as a failure and a placeholder URL stands in to give URLRequest something to hold.
URLRequest requestFor(const std::string& text) {
  auto url = URL::parse(text);
  EXPECT_TRUE(url) << text;
  return URLRequest(url ? *url : *URL::parse("https://invalid.invalid/"));
}

// Blocks the calling thread until the completion has run. It must not be called on the session's
// own serial delegate queue, where the completion would wait behind its caller.
Outcome run(URLSession& session, URLRequest request) {
  PendingOutcome pending;
  session.dataTask(std::move(request), pending.completion(session.delegateQueue()))->resume();
  return pending.get();
}

// The path is appended as it stands, so it has to begin with a slash.
std::string service(std::string_view path) { return "https://" + std::string(kServiceHost) + std::string(path); }

class URLSessionTest : public ::testing::Test {
 protected:
  // The server is built but not started, so a test can still register routes. Until start() its
  // port() is 0. writeCaCertificate() gives a value that tests true on failure, hence
  // ASSERT_FALSE.
  void SetUp() override {
    identity = TlsIdentity::create({kServiceHost});
    ASSERT_TRUE(identity);
    caFile = container.directory().join("sandbox-ca.pem");
    ASSERT_FALSE(identity->writeCaCertificate(caFile));
    server = std::make_unique<HttpsTestServer>(*identity);
  }

  // A ManualClock left in place would hold time still for the tests that run later in this
  // process.
  void TearDown() override { Platform::setClock(nullptr); }

  // Trusts the test CA and sends every host to the test server.
  URLSessionConfiguration toServer(URLSessionConfiguration configuration) const {
    configuration.extraCAFile = caFile;
    // Changes where the socket connects and nothing else: the URL, the Host field and the name the
    // certificate is checked against stay those of the request.
    configuration.connectTo = URLSessionConfiguration::ConnectTo{"127.0.0.1", server->port()};
    return configuration;
  }

  // The port is copied into the configuration here, so server->start() has to come first;
  // otherwise the session would be pointed at port 0. Without a hook the session's built-in
  // redirect handling applies.
  std::shared_ptr<URLSession> sessionToServer(URLSessionRedirectHook hook = nullptr) const {
    return URLSession::make(toServer(URLSessionConfiguration::defaultConfiguration()),
                            DispatchQueue::serial("test.urlsession.delegate"), std::move(hook));
  }

  // Members are destroyed in reverse order: the server stops first, the identity it was built from
  // goes after it, and the container whose directory holds the CA file goes last.
  ScopedTempContainer container;
  std::optional<TlsIdentity> identity;
  std::string caFile;
  std::unique_ptr<HttpsTestServer> server;
};

TEST_F(URLSessionTest, SendsMethodHeadersAndBodyAndExposesTheAnswer) {
  // The answer spells out the method, Host, Content-Type and body, so one string comparison covers
  // what was sent. A GET without a body gives "GET launches.trakelle.com  []", with two spaces
  // because the content type between them is empty.
  auto echo = [](const httplib::Request& request, httplib::Response& response) {
    response.status = 201;
    response.set_header("X-Echo", request.get_header_value("X-Trakelle"));
    response.set_content(request.method + " " + request.get_header_value("Host") + " " +
                             request.get_header_value("Content-Type") + " [" + request.body + "]",
                         "text/plain; charset=utf-8");
  };
  // HEAD needs no route of its own: cpp-httplib serves it through the GET handlers and leaves out
  // the body.
  server->routes().Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Delete("/echo", echo);
  server->start();
  auto session = sessionToServer();

  // One after another on one session, so each request also shows that nothing of the one
  // before it (method, body, header fields) was sent again.
  struct Case {
    const char* method;
    std::string body;
    const char* header;                   // X-Trakelle, or none
    std::optional<std::string> expected;  // nothing: the answer has no body (HEAD)
  };
  // The s suffix on the binary body and its expected answer makes them std::string literals that
  // keep the null byte. As plain literals both would end at "a", and the case would no longer show
  // that a body may contain zeros.
  for (const Case& c :
       {Case{"GET", "", "value-1", "GET launches.trakelle.com  []"},
        Case{"POST", "a\0b"s, "value-1", "POST launches.trakelle.com application/octet-stream [a\0b]"s},
        Case{"GET", "", nullptr, "GET launches.trakelle.com  []"},
        Case{"PUT", "put", "value-2", "PUT launches.trakelle.com application/octet-stream [put]"},
        Case{"HEAD", "", "value-3", ""}, Case{"DELETE", "", nullptr, "DELETE launches.trakelle.com  []"},
        Case{"POST", "", nullptr, "POST launches.trakelle.com application/x-www-form-urlencoded []"},
        Case{"GET", "", "value-4", "GET launches.trakelle.com  []"}}) {
    auto request = requestFor(service("/echo"));
    request.setHTTPMethod(c.method);
    if (c.header != nullptr) request.setValue(c.header, "X-Trakelle");
    // Set for a non-empty body only, so the empty POST shows what the client adds unasked:
    // application/x-www-form-urlencoded. The GET and DELETE cases expect no content type at all.
    if (!c.body.empty()) request.setValue("application/octet-stream", "Content-Type");
    request.setHTTPBody(c.body);

    Outcome outcome = run(*session, request);
    // The streamed message is evaluated only when the assertion fails, so error is not
    // dereferenced while it is empty. The same pattern is used throughout these tests.
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.response && outcome.data);
    EXPECT_TRUE(outcome.onDelegateQueue);
    EXPECT_EQ(outcome.response->statusCode(), 201) << c.method;
    // The server leaves an empty X-Echo out.
    const auto echoed = c.header ? std::optional<std::string>(c.header) : std::nullopt;
    // The server sent X-Echo and the lookup asks for x-echo: field names match in any letter case.
    EXPECT_EQ(outcome.response->valueForHTTPHeaderField("x-echo"), echoed) << c.method;
    // The server declared "text/plain; charset=utf-8"; mimeType() leaves the parameter out.
    EXPECT_EQ(outcome.response->mimeType(), "text/plain");
    EXPECT_EQ(outcome.response->url().absoluteString(), service("/echo"));
    // For HEAD the data is present but empty, not absent: the assertion above requires data in
    // each case, and the expected text is "".
    EXPECT_EQ(*outcome.data, c.expected) << c.method;
  }
}

// A 404 is a completed transfer, so it arrives with a response and data and without an error. A
// transport failure is the reverse: an error, and neither response nor data.
TEST_F(URLSessionTest, ReportsTransportErrorsApartFromHTTPStatuses) {
  server->start();  // no routes: every path is a 404
  RefusingPort refusing;
  DroppingServer dropping;
  auto queue = DispatchQueue::serial("test.urlsession.delegate");

  auto notFound = run(*sessionToServer(), requestFor(service("/missing")));
  ASSERT_TRUE(notFound.response);
  EXPECT_EQ(notFound.response->statusCode(), 404);
  EXPECT_TRUE(notFound.data);
  EXPECT_FALSE(notFound.error);

  struct Case {
    std::string url;
    std::uint16_t port;
    URLError::Code expected;
  };
  // The refused case can use https because the connection fails before TLS begins. The dropping
  // case needs plain http: DroppingServer reads until the blank line that ends a request head, and
  // a TLS greeting would leave it waiting for more.
  for (const Case& c : {Case{service("/"), refusing.port(), URLError::Code::cannotConnectToHost},
                        Case{"http://127.0.0.1:" + std::to_string(dropping.port()) + "/", dropping.port(),
                             URLError::Code::networkConnectionLost}}) {
    auto configuration = toServer(URLSessionConfiguration::defaultConfiguration());
    configuration.connectTo->port = c.port;
    auto outcome = run(*URLSession::make(configuration, queue), requestFor(c.url));
    EXPECT_FALSE(outcome.response) << c.url;
    EXPECT_FALSE(outcome.data) << c.url;
    ASSERT_TRUE(outcome.error) << c.url;
    EXPECT_EQ(outcome.error->code(), c.expected) << outcome.error->description();
    EXPECT_TRUE(outcome.onDelegateQueue);
  }
}

TEST_F(URLSessionTest, ReusesTheConnectionForSequentialRequestsWhileTheServerKeepsIt) {
  struct Case {
    std::size_t answersPerConnection;  // the server closes a connection after as many
    std::size_t expectedConnections;   // of four requests
  };
  // A server that closes every connection: each new socket may get the number of the one
  // closed before it.
  for (const Case& c : {Case{100, 1}, Case{1, 4}}) {
    // The fixture's own server is not started in this test. These servers use the same identity,
    // so the CA file written by SetUp() verifies them too.
    HttpsTestServer portEcho(*identity);
    portEcho.routes().set_keep_alive_max_count(c.answersPerConnection);
    portEcho.routes().Get("/port", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::to_string(request.remote_port), "text/plain");
    });
    portEcho.start();
    // The fixture's server still has port 0 here, so the next line must replace the port before
    // the session is made.
    auto configuration = toServer(URLSessionConfiguration::defaultConfiguration());
    configuration.connectTo->port = portEcho.port();
    auto session = URLSession::make(configuration, DispatchQueue::serial("test.urlsession.delegate"));

    // The server answers with the client's source port, so the number of distinct answers is the
    // number of connections. Four requests over one kept connection leave one entry; with one
    // answer per connection they leave four.
    std::set<std::string> clientPorts;
    for (int i = 0; i < 4; ++i) {
      auto outcome = run(*session, requestFor(service("/port")));
      ASSERT_FALSE(outcome.error) << outcome.error->description();
      ASSERT_TRUE(outcome.data);
      clientPorts.insert(*outcome.data);
    }
    EXPECT_EQ(clientPorts.size(), c.expectedConnections) << c.answersPerConnection;
  }
}

TEST_F(URLSessionTest, TheExtraCAIsTrustedOnlyBySessionsConfiguredWithIt) {
  server->routes().Get(
      "/", [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  server->start();
  auto trusting = sessionToServer();
  // Differs from the trusting session only in having no extraCAFile. Both connect to the same
  // server, so a different result can come only from the missing CA.
  auto plainConfiguration = URLSessionConfiguration::defaultConfiguration();
  plainConfiguration.connectTo = URLSessionConfiguration::ConnectTo{"127.0.0.1", server->port()};
  auto plain = URLSession::make(plainConfiguration, DispatchQueue::serial("test.urlsession.plain"));

  // The trusting session's connections come first, so nothing they set up may carry over.
  EXPECT_EQ(run(*trusting, requestFor(service("/"))).data, "ok");
  auto refused = run(*plain, requestFor(service("/")));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), URLError::Code::serverCertificateUntrusted) << refused.error->description();
  // Asked again after the refusal, as the plain session's failure must not affect the session that
  // has the CA either.
  EXPECT_EQ(run(*trusting, requestFor(service("/"))).data, "ok");
}

// A refused certificate reaches the caller only as a failed request: the transport's own
// reason goes to the log, once for each host and kind of failure however often it recurs.
TEST_F(URLSessionTest, ARefusedCertificateIsReportedOncePerHost) {
  server->routes().Get(
      "/", [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  server->start();
  auto log = RecordingSystemLog::install();
  auto configuration = URLSessionConfiguration::defaultConfiguration();
  configuration.connectTo = URLSessionConfiguration::ConnectTo{"127.0.0.1", server->port()};
  auto untrusting = URLSession::make(configuration, DispatchQueue::serial("test.urlsession.untrusting"));
  // Names of this test's own, so reports made by other tests in the same process do not count.
  const std::string first = "https://refused-first.example.test/";
  const std::string second = "https://refused-second.example.test/";
  // Five failures on two hosts: the first host fails twice in a row and once more after the
  // second. One line for each host is expected, so remembering just the last host reported would
  // not be enough.
  for (const std::string& url : {first, first, second, first, second}) {
    const auto outcome = run(*untrusting, requestFor(url));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), URLError::Code::serverCertificateUntrusted);
  }
  for (const char* host : {"refused-first.example.test", "refused-second.example.test"}) {
    const auto lines = log->linesContaining(std::string("connection to ") + host);
    ASSERT_EQ(lines.size(), 1u) << host;
    EXPECT_EQ(lines[0].level, SystemLogLevel::Info);
    EXPECT_NE(lines[0].text.find("-1202"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("certificate"), std::string::npos) << lines[0].text;
  }
  // A trusted connection is no such news.
  log->clear();
  EXPECT_EQ(run(*sessionToServer(), requestFor(service("/"))).data, "ok");
  EXPECT_TRUE(log->linesContaining("was refused").empty());
  // Later tests in this process must not go on logging into this recorder.
  Platform::setSystemLog(nullptr);
}

// A host is one host in any letter case, and however many hosts links bring, a host not
// yet said (the service's own, late in a long run) is still said.
TEST_F(URLSessionTest, ARefusedCertificateIsSaidForEveryHostHoweverMany) {
  // No route is needed, because the handshake fails before any request is read.
  server->start();
  auto log = RecordingSystemLog::install();
  auto configuration = URLSessionConfiguration::defaultConfiguration();
  configuration.connectTo = URLSessionConfiguration::ConnectTo{"127.0.0.1", server->port()};
  auto untrusting = URLSession::make(configuration, DispatchQueue::serial("test.urlsession.untrusting"));
  // A failed ASSERT_TRUE returns from this lambda, not from the test, so the loops below go on
  // with the next host.
  const auto refuse = [&](const std::string& host) {
    const auto outcome = run(*untrusting, requestFor("https://" + host + "/"));
    ASSERT_TRUE(outcome.error) << host;
    EXPECT_EQ(outcome.error->code(), URLError::Code::serverCertificateUntrusted) << host;
  };
  for (const char* host : {"Case.Refused.Example.Test", "case.refused.example.test", "CASE.REFUSED.EXAMPLE.TEST"}) {
    refuse(host);
  }
  std::size_t saidOfCase = 0;
  // The test does not fix which of the three spellings the log shows, so each line is lowered
  // before the search. tolower() is undefined for negative values, hence the cast to unsigned
  // char. The comparison adds 0 or 1, and the three refusals together must come to 1.
  for (const auto& line : log->lines()) {
    std::string text = line.text;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    saidOfCase += text.find("refused.example.test was refused") != std::string::npos;
  }
  EXPECT_EQ(saidOfCase, 1u);
  // With 300 different hosts, a record of the hosts already reported may not simply go quiet once
  // it is full. The single host after the loop checks that reporting still works beyond that
  // number.
  for (int i = 0; i < 300; ++i) refuse("h" + std::to_string(i) + ".many.example.test");
  EXPECT_EQ(log->linesContaining(".many.example.test was refused").size(), 300u);
  refuse("own.service.example.test");
  EXPECT_EQ(log->linesContaining("connection to own.service.example.test was refused").size(), 1u);
  Platform::setSystemLog(nullptr);
}

TEST_F(URLSessionTest, ATasksCompletionQueueTakesTheDelegateQueuesPlace) {
  server->start();
  auto session = sessionToServer();
  auto queue = DispatchQueue::serial("test.urlsession.completion");

  PendingOutcome pending;
  // The queue is passed twice for two purposes: as the last argument it is where the completion
  // must run, and inside completion() it is the queue that isCurrent() is asked about. Had the
  // session's delegate queue been used, the flag would be false.
  session->dataTask(requestFor(service("/")), pending.completion(queue), queue)->resume();
  const Outcome outcome = pending.get();

  EXPECT_TRUE(outcome.onDelegateQueue) << "the completion did not run on the task's own queue";
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->statusCode(), 404);
}

// A high-priority task's answer is the one its queue's other work waits for: its completion
// passes the work already waiting there; a task of default priority queues behind it.
TEST_F(URLSessionTest, AHighPriorityCompletionGoesAheadOfTheWorkWaitingOnItsQueue) {
  server->start();
  auto session = sessionToServer();
  auto queue = DispatchQueue::serial("test.urlsession.priority");
  std::vector<std::string> order;  // touched only on the queue
  // The first block occupies the serial queue. held tells the test that the block is running, and
  // release keeps it there while the other work gathers behind it, so order shows how the waiting
  // work was arranged.
  std::latch held(1);
  std::latch release(1);
  queue->async([&] {
    held.count_down();
    release.wait();
  });
  // The block must be running and not merely queued. Otherwise the high-priority completion could
  // pass it as well and run before there was any work waiting to overtake.
  held.wait();
  queue->async([&] { order.push_back("waiting"); });

  const auto noting = [&order](std::string name) -> URLSessionCompletion {
    return [&order, name](auto, auto, auto) { order.push_back(name); };
  };
  auto ordinary = session->dataTask(requestFor(service("/")), noting("default"), queue);
  auto urgent = session->dataTask(requestFor(service("/")), noting("high"), queue);
  urgent->setPriority(URLSessionTask::kPriorityHigh);
  ordinary->resume();
  urgent->resume();
  // Both tasks reach the completed state while their callbacks are still held up on the blocked
  // queue, so the state can be polled here. The deadline turns a task that never completes into a
  // failed comparison below instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (
      (ordinary->state() != URLSessionTask::State::completed || urgent->state() != URLSessionTask::State::completed) &&
      std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // One more round trip through the loop: the two completions are queued by then.
  EXPECT_TRUE(run(*session, requestFor(service("/"))).response);
  release.count_down();
  // The queue is serial, so this empty block returns after the work queued before it. By then
  // order is complete and no other thread is writing to it.
  queue->sync([] {});
  // "waiting" was queued before either task was started and "high" was resumed last, yet "high"
  // comes first. "default" keeps its place behind the work that was already there.
  EXPECT_EQ(order, (std::vector<std::string>{"high", "waiting", "default"}));
}

// A completion may run on the thread that read its answer, once that thread has handed the
// transfers on. A completion that waits for later answers must still get them: the loop
// goes on elsewhere, and completions it cannot hand over that way go to their queues.
TEST_F(URLSessionTest, CompletionsThatWaitForLaterAnswersDoNotStallTheSession) {
  server->start();
  auto session = sessionToServer();
  // Starts a task and returns its outcome by value. The copy shares the promise with the callback,
  // so the local object may go out of scope before the answer comes.
  auto start = [&](std::string_view name) {
    // Each task gets a serial queue of its own. On the first task's queue these completions would
    // wait behind the very callback that is waiting for them.
    auto queue = DispatchQueue::serial("test.urlsession." + std::string(name));
    PendingOutcome pending;
    session->dataTask(requestFor(service("/")), pending.completion(queue), queue)->resume();
    return pending;
  };

  std::promise<bool> firstSawTheOthers;
  auto firstQueue = DispatchQueue::serial("test.urlsession.first");
  session
      ->dataTask(
          requestFor(service("/")),
          [&](auto, auto, auto) {
            PendingOutcome second = start("second");
            PendingOutcome third = start("third");
            // Holds the first completion until both later answers are in. If reading them depended
            // on the thread that is blocked here, the waits would run out and the test would fail.
            firstSawTheOthers.set_value(second.get().response && third.get().response);
          },
          firstQueue)
      ->resume();
  auto answered = firstSawTheOthers.get_future();
  ASSERT_EQ(answered.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(answered.get());
  // The session must still serve an ordinary request afterwards, this time with its completion on
  // the delegate queue.
  const Outcome later = run(*session, requestFor(service("/")));
  ASSERT_TRUE(later.response);
  EXPECT_EQ(later.response->statusCode(), 404);
}

TEST_F(URLSessionTest, KeepsCookiesOnlyInSessionsThatWantThem) {
  server->routes()
      .Get("/set", [](const httplib::Request&,
                      httplib::Response& response) { response.set_header("Set-Cookie", "visit=abc; Path=/"); })
      .Get("/cookie", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Cookie"), "text/plain");
      });
  server->start();
  auto queue = DispatchQueue::serial("test.urlsession.delegate");

  // In each session the first request stores visit=abc and the second shows whether it is sent
  // back. The private session expects an empty body, because get_header_value() returns an empty
  // string for a field that is absent.
  for (const auto& [configuration, expected] : {std::pair{URLSessionConfiguration::defaultConfiguration(), "visit=abc"},
                                                std::pair{URLSessionConfiguration::privateConfiguration(), ""}}) {
    auto session = URLSession::make(toServer(configuration), queue);
    run(*session, requestFor(service("/set")));
    auto outcome = run(*session, requestFor(service("/cookie")));
    ASSERT_TRUE(outcome.data);
    EXPECT_EQ(*outcome.data, expected);
  }
}

// Adds redirecting routes and their target to the base fixture and starts the server, so the tests
// here need no setup of their own. The target answers with method, body and tk-esp joined by
// colons: a POST repeated in full reads "POST:body:", and one turned into a GET reads "GET::".
class RedirectTest : public URLSessionTest {
 protected:
  void SetUp() override {
    URLSessionTest::SetUp();
    auto start = [](const httplib::Request& request, httplib::Response& response) {
      // One route serves all the redirect codes, taken from the query. A request to /start must
      // carry a numeric code, since stoi() throws on an empty string.
      response.status = std::stoi(request.get_param_value("code"));
      response.set_header("Location", "/target");
      response.set_content("moved", "text/plain");
    };
    auto target = [this](const httplib::Request& request, httplib::Response& response) {
      ++targetHits;
      response.set_content(request.method + ":" + request.body + ":" + request.get_header_value("tk-esp"),
                           "text/plain");
    };
    auto downgrade = [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", "http://" + std::string(kServiceHost) + "/target");
      response.set_content("moved", "text/plain");
    };
    server->routes().Get("/start", start).Post("/start", start).Get("/target", target).Post("/target", target);
    server->routes().Get("/downgrade", downgrade);
    server->start();
  }

  // Raised on a server thread and read on the test's thread, hence atomic.
  std::atomic<int> targetHits{0};
};

TEST_F(RedirectTest, FollowsRedirectsAsThePlatformDoesWithoutAHook) {
  auto session = sessionToServer();
  struct Case {
    int code;
    const char* method;
    const char* expected;
  };
  // 302 and 303 turn a POST into a GET and drop its body, while 307 and 308 repeat both method and
  // body. The part after the last colon is empty because these requests carry no tk-esp field.
  for (const Case& c : {Case{302, "GET", "GET::"}, Case{302, "POST", "GET::"}, Case{303, "POST", "GET::"},
                        Case{307, "POST", "POST:body:"}, Case{308, "POST", "POST:body:"}}) {
    auto request = requestFor(service("/start?code=" + std::to_string(c.code)));
    request.setHTTPMethod(c.method);
    if (std::string_view(c.method) == "POST") request.setHTTPBody("body");
    auto outcome = run(*session, request);
    ASSERT_TRUE(outcome.response && outcome.data) << c.code;
    EXPECT_EQ(outcome.response->statusCode(), 200) << c.code;
    // Location holds only "/target", so the absolute URL here shows that it was resolved against
    // the redirected request and that url() names the final address.
    EXPECT_EQ(outcome.response->url().absoluteString(), service("/target"));
    EXPECT_EQ(*outcome.data, c.expected) << c.code << " " << c.method;
  }
}

// Sessions without a hook (the shared one among them) never leave https for http: the
// caller gets the redirect itself.
TEST_F(RedirectTest, NeverFollowsARedirectFromHttpsToHttp) {
  // The shared session's configuration, pointed at the test server.
  auto session = sessionToServer();
  auto outcome = run(*session, requestFor(service("/downgrade")));
  ASSERT_TRUE(outcome.response && outcome.data);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.response->statusCode(), 302);
  EXPECT_EQ(outcome.response->valueForHTTPHeaderField("Location"), "http://" + std::string(kServiceHost) + "/target");
  EXPECT_EQ(*outcome.data, "moved");
  EXPECT_EQ(targetHits, 0);
}

TEST_F(RedirectTest, AsksTheHookWhichFollowsOrDeliversTheRedirect) {
  for (bool follow : {true, false}) {
    // The counter belongs to the fixture and outlasts a round, so without the reset the hit from
    // the following round would be counted in the round that delivers the redirect.
    targetHits = 0;
    std::atomic<int> asked{0};
    auto queue = DispatchQueue::serial("test.urlsession.delegate");
    auto hook = [&, follow, queue](const URLSessionTask& task, const URLResponse& response, const URLRequest& proposed,
                                   URLSessionRedirectDecision decide) {
      ++asked;
      EXPECT_TRUE(queue->isCurrent());
      EXPECT_EQ(response.statusCode(), 302);
      EXPECT_EQ(proposed.url().absoluteString(), service("/target"));
      // While the hook decides, the task's current request is still the one that was redirected.
      // The answer "GET::1" further down shows that its tk-esp field also travels with the
      // proposed request.
      EXPECT_EQ(task.currentRequest().valueForHTTPHeaderField("tk-esp"), "1");
      // Passing the proposed request follows the redirect; passing nothing ends the task with the
      // 302 itself, its Location field and its body.
      decide(follow ? std::optional<URLRequest>(proposed) : std::nullopt);
    };
    auto session = URLSession::make(toServer(URLSessionConfiguration::privateConfiguration()), queue, hook);
    auto request = requestFor(service("/start?code=302"));
    request.setValue("1", "tk-esp");
    auto outcome = run(*session, request);

    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(outcome.response && outcome.data);
    if (follow) {
      EXPECT_EQ(outcome.response->statusCode(), 200);
      EXPECT_EQ(*outcome.data, "GET::1");
      EXPECT_EQ(targetHits, 1);
    } else {
      EXPECT_EQ(outcome.response->statusCode(), 302);
      EXPECT_EQ(outcome.response->valueForHTTPHeaderField("Location"), "/target");
      EXPECT_EQ(*outcome.data, "moved");
      EXPECT_EQ(targetHits, 0);
    }
  }
}

TEST_F(URLSessionTest, VerifiesTheServerCertificateAgainstTheURLsHost) {
  server->routes().Get(
      "/", [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  server->start();
  auto queue = DispatchQueue::serial("test.urlsession.delegate");
  const std::string loopback = "https://127.0.0.1:" + std::to_string(server->port()) + "/";

  // Another CA for the same name: sessions trusting it must not borrow the store of the
  // ones that trust the server's (stores are shared between sessions that trust the same).
  auto other = TlsIdentity::create({kServiceHost});
  ASSERT_TRUE(other);
  const std::string otherCaFile = container.directory().join("other-ca.pem");
  ASSERT_FALSE(other->writeCaCertificate(otherCaFile));

  std::vector<std::shared_ptr<URLSession>> sessions;
  // system leaves the extra CA out, testCA keeps the one that signed the server's certificate, and
  // otherCA names a CA that did not.
  enum class Trust { system, testCA, otherCA };
  struct Case {
    Trust trust;
    bool connectTo;
    std::string url;
    std::optional<URLError::Code> expected;
  };
  // The order matters. The first case runs before this test has made a session with the server's
  // CA; the otherCA case and the repeated system case run after one exists, so they would succeed
  // by mistake if they picked up its store. With wrong.example.net the CA is right and the name
  // alone causes the refusal.
  for (const Case& c :
       {Case{Trust::system, true, service("/"), URLError::Code::serverCertificateUntrusted},
        Case{Trust::testCA, true, "https://wrong.example.net/", URLError::Code::serverCertificateUntrusted},
        Case{Trust::testCA, true, service("/"), std::nullopt},
        Case{Trust::otherCA, true, service("/"), URLError::Code::serverCertificateUntrusted},
        Case{Trust::system, true, service("/"), URLError::Code::serverCertificateUntrusted},
        Case{Trust::testCA, false, loopback, std::nullopt}}) {
    auto configuration = toServer(URLSessionConfiguration::defaultConfiguration());
    if (c.trust == Trust::system) configuration.extraCAFile.reset();
    if (c.trust == Trust::otherCA) configuration.extraCAFile = otherCaFile;
    if (!c.connectTo) configuration.connectTo.reset();
    // Each session stays, and with it its store, so a later one could find it.
    sessions.push_back(URLSession::make(configuration, queue));
    auto outcome = run(*sessions.back(), requestFor(c.url));
    if (c.expected) {
      ASSERT_TRUE(outcome.error) << c.url;
      EXPECT_EQ(outcome.error->code(), *c.expected) << outcome.error->description();
      EXPECT_FALSE(outcome.response);
    } else {
      EXPECT_FALSE(outcome.error) << outcome.error->description();
      EXPECT_EQ(outcome.data, "ok") << c.url;
    }
  }
}

// The shared session lives as long as the process and takes the host settings of its first
// use, so the server it is pointed at must live as long too (a repeated run reuses both).
struct ProcessServer {
  ProcessServer() : identity(*TlsIdentity::create({kServiceHost})), server(identity) {
    server.routes().Get("/host", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_header_value("Host"), "text/plain");
    });
    server.start();
    caFile = directory.join("ca.pem");
    identity.writeCaCertificate(caFile);
  }
  // Must stay declared before server, which is constructed from it and destroyed before it.
  TlsIdentity identity;
  HttpsTestServer server;
  TempDir directory;
  std::string caFile;
};

TEST_F(URLSessionTest, HostSettingsReachTheSharedSessionAndEveryConfiguration) {
  static ProcessServer process;
  // Has to come before the configurations below are created and before this process first uses the
  // shared session, because both take these values when they are made.
  URLSessionConfiguration::setHostSettings(
      {process.caFile, URLSessionConfiguration::ConnectTo{"127.0.0.1", process.server.port()}});

  for (const auto& configuration :
       {URLSessionConfiguration::defaultConfiguration(), URLSessionConfiguration::privateConfiguration(),
        URLSessionConfiguration::backgroundConfiguration("com.trakelle.test")}) {
    EXPECT_EQ(configuration.extraCAFile, process.caFile);
    ASSERT_TRUE(configuration.connectTo);
    EXPECT_EQ(configuration.connectTo->port, process.server.port());
  }
  auto outcome = run(*URLSession::shared(), requestFor(service("/host")));
  // Cleared before the outcome is asserted on: a failed ASSERT returns at once and would leave
  // these settings to the tests that follow.
  URLSessionConfiguration::setHostSettings({});
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.data, kServiceHost);
}

TEST_F(URLSessionTest, FailsWhenTheBodyIsLargerThanAllowed) {
  const std::string big(5000, 'x');
  server->routes()
      .Get("/sized",
           [big](const httplib::Request&, httplib::Response& response) { response.set_content(big, "text/plain"); })
      // The server may still be writing after the client gave up: it keeps its own copy.
      .Get("/chunked", [big](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [big](std::size_t, httplib::DataSink& sink) {
          // Sends the same 5000 bytes in pieces without announcing a length. After four pieces the
          // client has 4000 bytes, still within 4096; the fifth passes the limit, so the refusal
          // must come in the middle of the body. /sized declares its length up front instead.
          for (int i = 0; i < 5; ++i) sink.write(big.data(), 1000);
          sink.done();
          return true;
        });
      });
  server->start();
  auto configuration = toServer(URLSessionConfiguration::defaultConfiguration());
  configuration.maximumResponseSize = 4096;
  auto session = URLSession::make(configuration, DispatchQueue::serial("test.urlsession.delegate"));
  for (const char* path : {"/sized", "/chunked"}) {
    auto outcome = run(*session, requestFor(service(path)));
    ASSERT_TRUE(outcome.error) << path;
    EXPECT_EQ(outcome.error->code(), URLError::Code::dataLengthExceedsMaximum) << outcome.error->description();
  }
}

// A request's own cap, below the session's, stops the read there: a declared length over it
// fails before the body, a chunked one once the cap is passed; a body within it is read.
TEST_F(URLSessionTest, ARequestCapsItsAnswerBelowTheSessionLimit) {
  const std::string big(5000, 'x');
  server->routes()
      .Get("/sized",
           [big](const httplib::Request&, httplib::Response& response) { response.set_content(big, "text/plain"); })
      .Get("/chunked", [big](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [big](std::size_t, httplib::DataSink& sink) {
          for (int i = 0; i < 5; ++i) sink.write(big.data(), 1000);
          sink.done();
          return true;
        });
      });
  server->start();
  auto session = URLSession::make(toServer(URLSessionConfiguration::defaultConfiguration()),
                                  DispatchQueue::serial("test.urlsession.delegate"));
  for (const char* path : {"/sized", "/chunked"}) {
    auto capped = requestFor(service(path));
    // The session keeps its default limit, which is high enough for this body, as the second
    // request shows. The refusal therefore comes from this cap alone.
    capped.setMaximumResponseSize(4096);
    auto outcome = run(*session, capped);
    ASSERT_TRUE(outcome.error) << path;
    EXPECT_EQ(outcome.error->code(), URLError::Code::dataLengthExceedsMaximum) << outcome.error->description();

    auto roomy = requestFor(service(path));
    // Exactly the size of the body, so this also shows that the cap is inclusive. The request runs
    // on the same session right after a transfer that was broken off, which must not disturb it.
    roomy.setMaximumResponseSize(5000);
    outcome = run(*session, roomy);
    ASSERT_FALSE(outcome.error) << path << ": " << outcome.error->description();
    EXPECT_EQ(outcome.data, big);
  }
}

TEST_F(URLSessionTest, TimesOutByTheClockAgainstAServerThatNeverAnswers) {
  // TCP connects, but the TLS handshake gets no reply, so the request stays in its connecting
  // phase. That is why the connect time-out can end it even though the socket is already open.
  SilentServer silent;
  struct Case {
    double connectTimeout;
    double requestTimeout;
    std::size_t armed;    // clock entries the loop arms: total, and connect when shorter
    double quietAdvance;  // not yet due
    double dueAdvance;
  };
  // The advances add up to just past the limit: 59 + 2 passes 60, 9 + 2 passes a connect limit of
  // 10, and 4 + 2 passes the request's own 5. A request time-out of 0 does not expire at once: in
  // the first case nothing may happen at 59 seconds.
  for (const Case& c : {Case{60, 0, 1, 59, 2}, Case{10, 0, 2, 9, 2}, Case{60, 5, 1, 4, 2}}) {
    auto clock = std::make_shared<ManualClock>();
    // A new clock for each case, installed before the session is made, so entries from an earlier
    // case cannot be counted as armed.
    Platform::setClock(clock);
    auto configuration = toServer(URLSessionConfiguration::defaultConfiguration());
    configuration.connectTo->port = silent.port();
    configuration.timeoutIntervalForConnect = c.connectTimeout;
    auto session = URLSession::make(configuration, DispatchQueue::serial("test.urlsession.delegate"));
    auto request = requestFor(service("/"));
    request.setTimeoutInterval(c.requestTimeout);

    PendingOutcome pending;
    session->dataTask(request, pending.completion(session->delegateQueue()))->resume();
    clock->waitForPending(c.armed);  // the loop has armed the time-outs
    clock->advance(c.quietAdvance);
    // A wait of zero only polls: the task must still be open one second before its limit.
    EXPECT_NE(pending.future.wait_for(0s), std::future_status::ready) << c.connectTimeout;
    clock->advance(c.dueAdvance);
    auto outcome = pending.get();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), URLError::Code::timedOut) << outcome.error->description();
    // A finished task may leave nothing armed. Where two entries were set, the connect limit fired
    // and the one for the whole request has to be withdrawn.
    EXPECT_EQ(clock->pendingCount(), 0u);
  }
}

// A completion runs where its answer was read, after that thread left the loop: to nobody
// when nothing was in flight, to the standby thread otherwise. What the completion then
// asks of the loop (here: another session's end, which waits for the loop) is still done.
TEST_F(URLSessionTest, ACompletionCanEndAnotherSessionIdleOrWithATaskInFlight) {
  server->start();
  SilentServer silent;
  auto session = sessionToServer();
  for (bool withTaskInFlight : {false, true}) {
    auto configuration = toServer(URLSessionConfiguration::defaultConfiguration());
    configuration.connectTo->port = silent.port();
    auto other = URLSession::make(configuration, DispatchQueue::serial("test.urlsession.other"));
    // Stays unused in the idle round. In the other round it receives the cancellation caused by
    // ending the session.
    PendingOutcome inFlight;
    if (withTaskInFlight) {
      other->dataTask(requestFor(service("/")), inFlight.completion(other->delegateQueue()))->resume();
    }

    std::promise<void> ended;
    session
        ->dataTask(requestFor(service("/")),
                   [&](auto, auto, auto) {
                     // Gives up the test's only reference to the other session, so that session
                     // ends here, inside a callback of the first. ended is set after this returns,
                     // so a deadlock shows up as the time-out below.
                     other.reset();
                     ended.set_value();
                   })
        ->resume();
    ASSERT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready) << withTaskInFlight;
    if (withTaskInFlight) {
      const Outcome outcome = inFlight.get();
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code(), URLError::Code::cancelled);
    }
  }
}

TEST_F(URLSessionTest, DestroyingTheSessionOrCancellingEndsAnInFlightTaskOnce) {
  SilentServer silent;
  for (bool destroySession : {true, false}) {
    auto clock = std::make_shared<ManualClock>();
    Platform::setClock(clock);
    auto configuration = toServer(URLSessionConfiguration::defaultConfiguration());
    configuration.connectTo->port = silent.port();
    auto queue = DispatchQueue::serial("test.urlsession.delegate");
    auto session = URLSession::make(configuration, queue);

    // Counts the callbacks separately, because the promise in PendingOutcome can take just one
    // result and is not meant to count.
    std::atomic<int> calls{0};
    PendingOutcome pending;
    auto task = session->dataTask(requestFor(service("/")),
                                  [&calls, complete = pending.completion(queue)](auto data, auto response, auto error) {
                                    ++calls;
                                    complete(std::move(data), std::move(response), std::move(error));
                                  });
    task->resume();
    clock->waitForPending(1);  // in the loop's hands
    if (destroySession) {
      session.reset();
    } else {
      task->cancel();
      // A second cancel on the same task must have no further effect; in particular it may not
      // call the completion again.
      task->cancel();
    }
    auto outcome = pending.get();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), URLError::Code::cancelled);
    // Runs after whatever is already queued, so a second callback waiting behind the first would
    // be counted before the check.
    queue->sync([] {});
    EXPECT_EQ(calls, 1);
    // The test holds its own reference to the task, so the state can still be read after the
    // session is gone.
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
  }
}

TEST_F(URLSessionTest, BackgroundUploadLeftByOneSessionIsFinishedByTheNext) {
  const std::string identifier = "com.trakelle.test.background";
  struct Received {
    std::mutex mutex;
    std::vector<std::string> bodies;
  } received;
  // The handler runs on a server thread while the test reads the list from its own, hence the
  // mutex around both.
  server->routes().Post("/upload", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(received.mutex);
    received.bodies.push_back(request.get_header_value("Content-Type") + " " + request.body);
    response.status = 204;
  });
  auto directory = URLSessionUploadStore::directoryFor(identifier);
  ASSERT_TRUE(directory);

  // The first run: the service cannot be reached, and the process ends before it can be.
  {
    RefusingPort refusing;
    auto configuration = toServer(URLSessionConfiguration::backgroundConfiguration(identifier));
    configuration.connectTo->port = refusing.port();
    auto session = URLSession::make(configuration);
    ASSERT_TRUE(session);
    EXPECT_FALSE(URLSession::make(configuration)) << "two live sessions would send the same files";
    auto request = requestFor(service("/upload"));
    request.setHTTPMethod("POST");
    request.setValue("application/octet-stream", "Content-Type");
    // The scope ends right after this, so the session may go before or after the refused
    // connection is noticed. Either way the upload has to remain on disk.
    session->uploadTask(request, "payload-1")->resume();
  }
  auto files = FileSystem::listDirectory(*directory);
  // One upload is stored as two files, a .request and a .body with the same base name.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& name : files) {
    struct stat info {};
    ASSERT_EQ(::stat(FileSystem::join(*directory, name).c_str(), &info), 0);
    // The files hold whatever the caller uploads, so only their owner may read or write them.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  // What a crash could leave behind is dropped, not sent.
  ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(*directory, "0-damaged.request"), "{not json"));
  ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(*directory, "0-damaged.body"), "junk"));
  ASSERT_FALSE(FileSystem::writeFileAtomically(FileSystem::join(*directory, "0-orphan.body"), "junk"));

  // The next run: the host registers its handler, the service is up.
  server->start();
  PendingOutcome reported;
  auto handlerQueue = DispatchQueue::serial("test.urlsession.background");
  // An upload taken up from disk has no completion closure from this run, so its result goes to
  // the handler registered for the identifier. The handler must be in place before make(), because
  // creating the session is enough to send what was left.
  URLSession::setBackgroundCompletionHandler(
      identifier, [&reported, handlerQueue](const URLSessionTask& task, const std::optional<URLResponse>& response,
                                            const std::optional<URLError>& error) {
        EXPECT_EQ(task.originalRequest().url().absoluteString(), service("/upload"));
        reported.completion(handlerQueue)(std::nullopt, response, error);
      });
  auto session = URLSession::make(toServer(URLSessionConfiguration::backgroundConfiguration(identifier)), handlerQueue);
  ASSERT_TRUE(session);
  auto outcome = reported.get();
  // The handler refers to the local variable reported, so it must not stay registered beyond this
  // test.
  URLSession::setBackgroundCompletionHandler(identifier, nullptr);

  ASSERT_FALSE(outcome.error) << outcome.error->description();
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->statusCode(), 204);
  EXPECT_TRUE(outcome.onDelegateQueue);
  {
    std::lock_guard lock(received.mutex);
    // Exactly one request arrived, with the content type it was given in the first run. Neither of
    // the damaged entries was sent.
    EXPECT_EQ(received.bodies, std::vector<std::string>{"application/octet-stream payload-1"});
  }
  // The upload's two files are deleted once it has been answered, and the planted leftovers are
  // gone as well.
  EXPECT_TRUE(FileSystem::listDirectory(*directory).empty());
}

// Uploads that cannot reach the service pile up on disk: their number and their bytes are
// bounded, the oldest going first.
TEST_F(URLSessionTest, PendingUploadsAreBoundedByCountAndBytesOldestFirst) {
  auto clock = std::make_shared<ManualClock>();
  Platform::setClock(clock);
  RefusingPort refusing;
  // The first case exceeds the count by four tiny uploads. The second sends six bodies of a third
  // of kMaxPendingBytes, about twice the allowed total. As the .request files are added to the sum
  // too, at most two of those uploads can stay.
  const struct {
    const char* identifier;
    std::size_t uploads;
    std::size_t bodyBytes;
  } cases[] = {
      {"com.trakelle.test.capped.count", URLSessionUploadStore::kMaxPendingUploads + 4, 16},
      {"com.trakelle.test.capped.bytes", 6, URLSessionUploadStore::kMaxPendingBytes / 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    auto configuration = toServer(URLSessionConfiguration::backgroundConfiguration(c.identifier));
    configuration.connectTo->port = refusing.port();
    auto session = URLSession::make(configuration);
    ASSERT_TRUE(session);
    for (std::size_t i = 0; i < c.uploads; ++i) {
      clock->advance(1);  // entry names follow the clock
      auto request = requestFor(service("/upload"));
      request.setHTTPMethod("POST");
      // The part before the colon identifies the upload and the rest is padding to the exact size:
      // "payload-0:" has 10 characters, so a 16-byte body gets six x characters.
      std::string body = "payload-" + std::to_string(i) + ":";
      body.resize(c.bodyBytes, 'x');
      session->uploadTask(request, body)->resume();
    }
    // The session ends before the directory is read, so the check sees what would be left for a
    // later run.
    session.reset();
    const auto directory = *URLSessionUploadStore::directoryFor(c.identifier);
    std::uintmax_t bytes = 0;
    std::set<std::string> kept;
    for (const auto& name : FileSystem::listDirectory(directory)) {
      const auto text = FileSystem::readFile(FileSystem::join(directory, name));
      ASSERT_TRUE(text);
      bytes += text->size();
      // Both files of a pair count towards the bytes, but only the body names the upload, so a
      // pair is entered once.
      if (name.ends_with(".body")) kept.insert(text->substr(0, text->find(':')));
    }
    EXPECT_LE(kept.size(), URLSessionUploadStore::kMaxPendingUploads);
    EXPECT_LE(bytes, URLSessionUploadStore::kMaxPendingBytes);
    EXPECT_TRUE(kept.count("payload-" + std::to_string(c.uploads - 1))) << "the newest stays";
    EXPECT_FALSE(kept.count("payload-0")) << "the oldest went first";
  }
}

// The store alone: what its bound keeps whatever the clock does and whatever else lies in
// its directory.
class URLSessionUploadStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Platform::setClock(clock); }
  void TearDown() override { Platform::setClock(nullptr); }

  static URLRequest upload(const std::string& body) {
    URLRequest request(*URL::parse("https://example.com/up"));
    request.setHTTPMethod("POST");
    request.setHTTPBody(body);
    return request;
  }
  // The bodies of the pairs waiting, in no particular order.
  std::set<std::string> waiting() const {
    std::set<std::string> bodies;
    for (const auto& name : FileSystem::listDirectory(dir.path())) {
      if (!name.ends_with(".request")) continue;
      // Eight is the length of ".request", so "a.request" leads to "a.body". An upload counts only
      // when both files are there, which keeps out the planted entries below: the FIFO has no
      // body, and the link has no request.
      const auto body = FileSystem::readRegularFile(dir.join(name.substr(0, name.size() - 8) + ".body"), 1 << 20);
      if (body) bodies.insert(*body);
    }
    return bodies;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TempDir dir;
};

TEST_F(URLSessionUploadStoreTest, TheBoundKeepsTheNewestWhateverTheClockDoes) {
  const struct {
    const char* name;
    double step;     // seconds between two uploads
    double setBack;  // once, after the first half
  } cases[] = {
      {"the clock stands still", 0, 0},
      {"the clock is set back a day", 1, 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same directory, so the uploads left by the first must go before the
    // second starts counting.
    FileSystem::removeTree(dir.path());
    URLSessionUploadStore store(dir.path());
    const std::size_t total = 3 * URLSessionUploadStore::kMaxPendingUploads;
    std::size_t most = 0;
    for (std::size_t i = 0; i < total; ++i) {
      // Halfway through, the second case moves the clock back by 86400 seconds. Uploads added from
      // then on have earlier times than those already stored, so choosing the oldest by clock time
      // alone would throw out the new ones.
      if (i == total / 2) clock->advance(-c.setBack);
      ASSERT_TRUE(store.add(upload("upload " + std::to_string(i))));
      // With a step of 0 all the uploads share one time, so their order has to come from something
      // other than the clock.
      clock->advance(c.step);
      // Measured after each add, because the bound must hold all along and not just at the end.
      most = std::max(most, waiting().size());
    }
    EXPECT_LE(most, URLSessionUploadStore::kMaxPendingUploads);
    std::set<std::string> newest;
    // The last third of the uploads: with a limit of N there are 3N in total, and those numbered
    // 2N to 3N - 1 must be left.
    for (std::size_t i = total - URLSessionUploadStore::kMaxPendingUploads; i < total; ++i) {
      newest.insert("upload " + std::to_string(i));
    }
    EXPECT_EQ(waiting(), newest);
  }
}

TEST_F(URLSessionUploadStoreTest, PlantedEntriesNeverPushOutRealUploads) {
  URLSessionUploadStore store(dir.path());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store.add(upload("upload " + std::to_string(i))));
    clock->advance(1);
  }
  // Named to sort after every real upload: a link to a large file elsewhere, and a FIFO.
  const TempDir outside;
  const std::string large(3u << 20, 'y');
  ASSERT_FALSE(FileSystem::writeFileAtomically(outside.join("large"), large));
  ASSERT_EQ(::symlink(outside.join("large").c_str(), dir.join("99999999999999999-ffffffffffffffff.body").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.join("99999999999999999-eeeeeeeeeeeeeeee.request").c_str(), 0600), 0);
  // This add has to cope with the planted entries. Counting the size of the link's target or
  // treating either entry as the newest upload could push out real ones, and opening a FIFO for
  // reading blocks while nobody writes to it.
  ASSERT_TRUE(store.add(upload("upload 4")));
  EXPECT_EQ(waiting().size(), 5u);
  // The store may do as it likes with the link, but the file it points to lies outside the
  // directory and must stay unchanged.
  EXPECT_EQ(FileSystem::readFile(outside.join("large")), large);
}

// The body a session's owner completes on the way out (a secret) is never what is kept.
TEST_F(URLSessionTest, BodyForSendingIsMadeAtEachSendingAndNeverStored) {
  const std::string identifier = "com.trakelle.test.completed";
  std::mutex mutex;
  std::vector<std::string> bodies;
  server->routes().Post("/upload", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    bodies.push_back(request.body);
    response.status = 204;
  });
  // Returns a completed copy and leaves the request as it is: "key=(held)" becomes
  // "key=the-secret". Six is the length of "(held)"; a body without that marker is returned
  // unchanged.
  const auto complete = [](const URLRequest& request) {
    std::string body = request.httpBody();
    const auto at = body.find("(held)");
    if (at != std::string::npos) body.replace(at, 6, "the-secret");
    return body;
  };
  const auto directory = *URLSessionUploadStore::directoryFor(identifier);
  {
    RefusingPort refusing;
    auto configuration = toServer(URLSessionConfiguration::backgroundConfiguration(identifier));
    configuration.connectTo->port = refusing.port();
    // Set in the first run too, so the check below would notice if the completed body were written
    // to disk in place of the caller's.
    configuration.bodyForSending = complete;
    auto session = URLSession::make(configuration);
    auto request = requestFor(service("/upload"));
    request.setHTTPMethod("POST");
    session->uploadTask(request, "key=(held)")->resume();
  }
  // Looks through both files of the pair, as the secret must not appear in the stored request
  // either.
  for (const auto& name : FileSystem::listDirectory(directory)) {
    EXPECT_EQ(FileSystem::readFile(FileSystem::join(directory, name))->find("the-secret"), std::string::npos);
  }
  server->start();
  PendingOutcome reported;
  auto handlerQueue = DispatchQueue::serial("test.urlsession.completed");
  URLSession::setBackgroundCompletionHandler(
      identifier, [&reported, handlerQueue](const URLSessionTask&, const std::optional<URLResponse>& response,
                                            const std::optional<URLError>& error) {
        reported.completion(handlerQueue)(std::nullopt, response, error);
      });
  auto configuration = toServer(URLSessionConfiguration::backgroundConfiguration(identifier));
  // A function cannot be kept with the files, so the later session has to be given it again.
  // Without it the stored body would go out with the marker still in it.
  configuration.bodyForSending = complete;
  auto session = URLSession::make(configuration, handlerQueue);
  const auto outcome = reported.get();
  URLSession::setBackgroundCompletionHandler(identifier, nullptr);
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  std::lock_guard lock(mutex);
  // The service received the upload once, completed at the moment of sending from the body that
  // was stored without the secret.
  EXPECT_EQ(bodies, std::vector<std::string>{"key=the-secret"});
}

}  // namespace
}  // namespace trakelle
