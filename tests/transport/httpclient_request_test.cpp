/*
 * Drives the HTTP client against a scripted sandbox service and checks both what the caller is
 * handed and what went over the wire. A typical test queues answers on the sandbox, sends a
 * request, waits for its outcome and then reads the requests the sandbox recorded. Dropped,
 * oversized, timed-out, garbled and cancelled exchanges share one picture of failure in
 * expectRequestFailed. The redirect tests work partly through the client and partly by asking the
 * rule functions directly, without traffic. Answers must be scripted before the request goes out,
 * and the outcome awaited before the records are read.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "httpclient_fixture.h"
#include "platform/time/Clock.h"
#include "transport/TKSDKHTTPClientFactory.h"

namespace trakelle::httpclient_test {
namespace {

using namespace std::string_literals;

// The error beneath a "Request failed": the platform's transport error.
std::optional<std::int64_t> transportCode(const std::optional<TKSDKError>& error) {
  // A missing underlying error gives nullopt, which compares unequal to any code, so the caller's
  // EXPECT_EQ fails cleanly instead of dereferencing nothing.
  if (!error || !error->underlyingError()) return std::nullopt;
  // EXPECT rather than ASSERT, because the fatal macros need a function that returns void.
  EXPECT_EQ(error->underlyingError()->domain(), "NSURLErrorDomain");
  return error->underlyingError()->code();
}

// Checks the two layers of a transport failure: the SDK's own error on top, with code 0 and a
// fixed text, and the platform error beneath it that tells the cause. The ASSERT leaves just this
// helper, so a calling test goes on after it fails.
void expectRequestFailed(const RequestOutcome& outcome, URLError::Code transport) {
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain(), TKSDKError::kNetworkDomain);
  EXPECT_EQ(outcome.error->code(), 0);
  EXPECT_EQ(outcome.error->localizedDescription(), "Request failed");
  EXPECT_EQ(transportCode(outcome.error), static_cast<int>(transport));
  EXPECT_FALSE(outcome.result);
  // Nothing but the task's identifier describes an exchange that got no answer.
  EXPECT_EQ(outcome.info.size(), 1u);
  EXPECT_TRUE(outcome.integer(TKSDKHTTPResponseInfo::kTaskIdentifier));
  EXPECT_TRUE(outcome.onResponseQueue);
}

// The cast yields null both for a null client and for one of another class, so the first check
// covers existence and type together. Unknown types on either side of zero give a null pointer.
TEST(HTTPClientFactoryTest, MakesTheClientForTypeZeroOnly) {
  auto queue = DispatchQueue::serial("test.factory");
  EXPECT_TRUE(std::dynamic_pointer_cast<TrakelleHTTPClient>(TKSDKHTTPClientFactory::HTTPClientWithType(0, {}, queue)));
  EXPECT_FALSE(TKSDKHTTPClientFactory::HTTPClientWithType(1, {}, queue));
  EXPECT_FALSE(TKSDKHTTPClientFactory::HTTPClientWithType(-1, {}, queue));
}

// A 403 or a status from 500 to 599 is asked again while the budget is above zero, and each retry
// takes one from it. With {403, 200} and budget 2, the 403 lowers the budget to 1 and the 200 is
// delivered with 1 left. With {500, 502, 599} the third answer meets a budget of 0 and is
// delivered as it is.
TEST_F(HTTPClientTest, RetriesForbiddenAndServerErrorsAtOnceWhileTheBudgetLasts) {
  struct Case {
    // May hold more answers than the client should fetch; the surplus would be served if it made
    // an attempt too many.
    std::vector<int> answers;  // what the service answers, attempt by attempt
    std::int64_t budget;
    std::size_t expectedAttempts;
    int deliveredStatus;
    // What is left of the budget at delivery, not the number of retries made: a 404 on the first
    // attempt with budget 2 reports 2.
    std::int64_t deliveredRetries;
  };
  // 499 and 600 sit just outside the range that is retried, and 599 is its last member.
  const std::vector<Case> cases = {
      {{503, 503, 503, 503}, 2, 3, 503, 0},  // budget 2: three attempts, then the 503 as it came
      {{403, 200}, 2, 2, 200, 1},           {{500, 502, 599}, 2, 3, 599, 0}, {{503}, 0, 1, 503, 0},
      {{404, 200}, 2, 1, 404, 2},  // every other status is delivered as it came
      {{400, 200}, 2, 1, 400, 2},           {{499, 200}, 2, 1, 499, 2},      {{600, 200}, 2, 1, 600, 2},
  };
  for (const Case& c : cases) {
    // Answers a case did not use, such as the 200 behind a 404, would otherwise be served to the
    // next case.
    sandbox->clearScripts();
    // The sandbox's record runs on through all the cases, so each one counts from where the last
    // stopped.
    const std::size_t before = sandbox->requests(SandboxEndpoint::SKRules).size();
    for (int status : c.answers) {
      // Each body carries its own status, so the text delivered shows which attempt it came from.
      sandbox->scriptNext(SandboxEndpoint::SKRules,
                          SandboxAnswer::withStatus(status, "{\"s\":" + std::to_string(status) + "}"));
    }

    const RequestOutcome outcome = request(skRulesURL(), "GET", c.budget);

    SCOPED_TRACE("first answer " + std::to_string(c.answers.front()) + ", budget " + std::to_string(c.budget));
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.onResponseQueue);
    EXPECT_EQ(outcome.status(), c.deliveredStatus);
    EXPECT_EQ(outcome.retries(), c.deliveredRetries);
    EXPECT_EQ(outcome.text(TKSDKHTTPResponseInfo::kDataString), "{\"s\":" + std::to_string(c.deliveredStatus) + "}");
    EXPECT_EQ(sandbox->requests(SandboxEndpoint::SKRules).size() - before, c.expectedAttempts);
  }
}

TEST_F(HTTPClientTest, ATransportFailureIsReportedOnceAndNeverRetried) {
  sandbox->script(SandboxEndpoint::SKRules, SandboxAnswer::dropped());

  // The budget of 2 leaves room for retries, so the single recorded request shows that a lost
  // connection does not draw on it.
  const RequestOutcome outcome = request(skRulesURL(), "GET", 2, true);

  expectRequestFailed(outcome, URLError::Code::networkConnectionLost);
  // One request on a fresh connection: libcurl's own resend only follows a reused one.
  EXPECT_EQ(sandbox->requests(SandboxEndpoint::SKRules).size(), 1u);
}

// With JSON asked for, the body alone decides between object and error; the HTTP status does not.
// Text that is no JSON container comes back as the error's message, so the HTML page of a 502 can
// still be read by the caller. An empty body, a root array and bytes that are not text each have
// an error of their own.
TEST_F(HTTPClientTest, JSONAnswersGiveTheObjectOrASerializationError) {
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
    std::string expectedDomain;  // empty: the object arrives
    std::int64_t expectedCode;
    // Left empty where the wording is not checked, as for the garbage bytes.
    std::string expectedMessage;
  };
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  // The s suffix on the garbage row keeps the bytes behind the embedded zero; a plain literal
  // converted to std::string would end there.
  const std::vector<Case> cases = {
      {"object", R"({"rules":[1,2],"v":"x"})", "application/json", 200, "", 0, ""},
      {"error page", html, "text/html", 502, "com.trakelle.sdk.serialize", 61, html},
      {"plain text", "not json", "text/plain", 200, "com.trakelle.sdk.serialize", 61, "not json"},
      {"bare number", "42", "application/json", 200, "com.trakelle.sdk.serialize", 61, "42"},
      {"empty body", "", "application/json", 200, "com.trakelle.sdk.serialize", 62, "NSData parameter is `nil`"},
      {"array", "[1,2,3]", "application/json", 200, "com.trakelle.sdk.serialize", 60, "Root object is an Array"},
      {"garbage bytes", "\xff\xfe\x00\x01garbage"s, "application/octet-stream", 200, "NSCocoaErrorDomain", 3840, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox->scriptNext(SandboxEndpoint::SKRules, SandboxAnswer::withStatus(c.status, c.body, c.contentType));

    // Budget 0, so the 502 of the error page is delivered at once instead of being asked for
    // again.
    const RequestOutcome outcome = request(skRulesURL(), "GET", 0, true);

    // The exchange is described whatever became of the body.
    EXPECT_EQ(outcome.status(), c.status);
    EXPECT_TRUE(outcome.onResponseQueue);
    if (c.expectedDomain.empty()) {
      EXPECT_FALSE(outcome.error);
      ASSERT_TRUE(outcome.result);
      EXPECT_EQ(Value(*outcome.result), (Value::Dictionary{{"rules", Value::Array{1, 2}}, {"v", "x"}}));
      // The checks below hold for failures alone.
      continue;
    }
    EXPECT_FALSE(outcome.result);
    // Fatal, since the lines after it dereference the error.
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), c.expectedDomain);
    EXPECT_EQ(outcome.error->code(), c.expectedCode);
    if (!c.expectedMessage.empty()) {
      EXPECT_EQ(outcome.error->localizedDescription(), c.expectedMessage);
    }
  }
}

// The body is broken JSON on purpose: an attempt to parse it would show up as an error. The caller
// gets the same bytes twice, as text and as raw data.
TEST_F(HTTPClientTest, WithoutJSONTheCallerGetsTheRawExchange) {
  sandbox->scriptNext(SandboxEndpoint::SKRules,
                      std::move(SandboxAnswer::withStatus(200, "[not, json")).withHeader("Location", "/elsewhere"));

  const RequestOutcome outcome = request(skRulesURL(), "GET", 0, false);

  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.status(), 200);
  EXPECT_EQ(outcome.text(TKSDKHTTPResponseInfo::kDataString), "[not, json");
  EXPECT_EQ(outcome.info.at("data"), Value::data("[not, json"));
  // A Location header on a 200 is reported but starts no redirect.
  EXPECT_EQ(outcome.text(TKSDKHTTPResponseInfo::kLocation), "/elsewhere");
  EXPECT_TRUE(outcome.integer(TKSDKHTTPResponseInfo::kTaskIdentifier));
}

// The block sets a body and a content type that the dictionary must replace, and one header that
// the client has no value for. The first two are gone from the recorded request and the third
// survives.
TEST_F(HTTPClientTest, ADictionaryBecomesTheJSONBodyOverWhatTheRequestBlockSet) {
  // Any endpoint serves; this body is no reinstall request the sandbox would accept.
  sandbox->script(SandboxEndpoint::ReinstallDetection, SandboxAnswer::withStatus(200));
  const RequestOutcome outcome = request(router.reinstallURL()(), "POST", 0, true, true,
                                         Value::Dictionary{{"app_id", kAppId}, {"n", 1}}, [](URLRequest request) {
                                           request.setHTTPBody("from the block");
                                           request.setValue("text/plain", "Content-Type");
                                           request.setValue("yes", "X-From-Block");
                                           return request;
                                         });
  EXPECT_EQ(outcome.status(), 200);

  const auto recorded = sandbox->requests(SandboxEndpoint::ReinstallDetection);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  // Compared as text, so this also fixes the order of the keys and the absence of white space.
  EXPECT_EQ(recorded[0].body, R"({"app_id":"1234567890","n":1})");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recorded[0].header("Accept"), "application/json");
  EXPECT_EQ(recorded[0].header("X-From-Block"), "yes");
}

// The block numbers its URLs as it is called. The first attempt carries attempt=1 and meets the
// scripted 503, and the retry must carry attempt=2; a client that kept the first URL would send 1
// twice.
TEST_F(HTTPClientTest, EveryAttemptAsksTheURLBlockAgain) {
  sandbox->scriptNext(SandboxEndpoint::SKRules, SandboxAnswer::withStatus(503));
  // Atomic because the client decides on which thread the block runs. The block holds it by
  // reference, so the test must wait for the outcome before it returns.
  std::atomic<int> asked{0};
  Awaited<RequestOutcome> awaited;
  client->requestWithURL(
      [&asked, url = skRulesURL()] { return URL::parse(url + "&attempt=" + std::to_string(++asked)); }, nullptr, "GET",
      std::nullopt, 2, false, true, completionInto(awaited));

  EXPECT_EQ(awaited.get().status(), 200);
  const auto recorded = sandbox->requests(SandboxEndpoint::SKRules);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].queryValue("attempt"), "1");
  EXPECT_EQ(recorded[1].queryValue("attempt"), "2");
}

// The JSON wrapping adds 8 bytes to a string that already fills the limit, so the body is 8 bytes
// too long. The limit is read from the default configuration, and the test relies on the client's
// session having the same one.
TEST_F(HTTPClientTest, ABodyOverTheSessionLimitIsATransportFailure) {
  const std::size_t limit = URLSessionConfiguration::defaultConfiguration().maximumResponseSize;
  sandbox->scriptNext(SandboxEndpoint::SKRules,
                      SandboxAnswer::withStatus(200, "{\"x\":\"" + std::string(limit, 'a') + "\"}"));

  expectRequestFailed(request(skRulesURL(), "GET", 2, true), URLError::Code::dataLengthExceedsMaximum);
}

// No real time is spent waiting: the manual clock is moved past the request's deadline while the
// gate holds the answer back.
TEST_F(HTTPClientTest, AServerThatNeverAnswersTimesOutOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  // Set before the request goes out, so that its timeout is measured on this clock.
  Platform::setClock(clock);
  auto gate = std::make_shared<SandboxGate>();
  sandbox->script(SandboxEndpoint::SKRules, SandboxAnswer::withStatus(200, "{}").heldBy(gate));

  Awaited<RequestOutcome> awaited;
  client->requestWithURL([url = skRulesURL()] { return URL::parse(url); }, nullptr, "GET", std::nullopt, 2, true, true,
                         completionInto(awaited));
  // The timeout must be pending before the clock moves. If the clock were advanced first, the
  // deadline would be counted from the later time and would not be reached.
  clock->waitForPending(1);
  // Once the service has the request, it is the answer that is late and not the connection.
  ASSERT_TRUE(sandbox->waitForRequests(1, kPatience));
  clock->advance(URLRequest::kDefaultTimeoutInterval + 1);

  expectRequestFailed(awaited.get(), URLError::Code::timedOut);
  // Lets go of the answer the sandbox still holds, after the outcome has been checked.
  gate->open();
}

// Accepts connections and answers each with bytes that are no TLS at all.
class GarbageServer {
 public:
  // Port 0 in the zeroed address lets the system choose a free port, and getsockname reads back
  // which one it was. If a step fails, the test is marked as failed and no thread is started. The
  // thread comes last, when fd_ and port_ have their final values.
  GarbageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(fd_, nullptr, nullptr);
        // A connection that was accepted while the server is stopping still has to be closed here,
        // as nobody else knows its descriptor.
        if (connection < 0 || stopping_) {
          if (connection >= 0) ::close(connection);
          return;
        }
        static constexpr char kGarbage[] = "HTTP/1.1 200 OK?\r\n\x01\x02\x03 garbage \xff\xfe\r\n\r\n";
        // The size less one leaves out the literal's closing zero. The result is not used, since
        // the client may hang up at any point.
        [[maybe_unused]] auto written = ::write(connection, kGarbage, sizeof kGarbage - 1);
        ::close(connection);
      }
    });
  }
  // The order matters. The flag is set first so the thread sees it when it wakes, the shutdown is
  // there to end a blocked accept, and the descriptor is closed after the join so that the thread
  // cannot call accept on a number already given to something else.
  ~GarbageServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destroying thread and read by the accepting one.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST_F(HTTPClientTest, AServerAnsweringGarbageGivesATransportFailure) {
  GarbageServer garbage;
  auto configuration = URLSessionConfiguration::defaultConfiguration();
  // Sends the connection to the local server while the URL stays that of the service, so the
  // client begins a TLS handshake and gets plain bytes in reply.
  configuration.connectTo = URLSessionConfiguration::ConnectTo{"127.0.0.1", garbage.port()};
  client = std::make_shared<TrakelleHTTPClient>(dataSource, responseQueue,
                                                URLSession::make(configuration, DispatchQueue::serial("test.garbage")));

  expectRequestFailed(request(skRulesURL(), "GET", 2, true), URLError::Code::secureConnectionFailed);
}

// The caller must still hear of a request whose client is gone: its completion arrives with the
// cancelled error.
TEST_F(HTTPClientTest, DestroyingTheClientEndsWhatItsOwnSessionHasInFlight) {
  auto gate = std::make_shared<SandboxGate>();
  sandbox->script(SandboxEndpoint::SKRules, SandboxAnswer::withStatus(200, "{}").heldBy(gate));
  Awaited<RequestOutcome> awaited;
  // The last flag is false, which puts the request on the client's own session instead of the
  // shared one.
  client->requestWithURL([url = skRulesURL()] { return URL::parse(url); }, nullptr, "GET", std::nullopt, 2, true, false,
                         completionInto(awaited));
  // Makes sure there is an exchange in flight to be ended when the client goes.
  ASSERT_TRUE(sandbox->waitForRequests(1, kPatience));

  client.reset();

  expectRequestFailed(awaited.get(), URLError::Code::cancelled);
  gate->open();
}

// The call hands back no task, yet the completion still runs, so a caller that waits for it is not
// left hanging. The checks are written out because expectRequestFailed asks for a task identifier,
// and here there was no task.
TEST_F(HTTPClientTest, NoURLMeansNoRequestAndAFailure) {
  Awaited<RequestOutcome> awaited;
  auto task = client->requestWithURL([] { return std::optional<URL>(); }, nullptr, "GET", std::nullopt, 2, true, true,
                                     completionInto(awaited));
  EXPECT_FALSE(task);
  const RequestOutcome outcome = awaited.get();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->localizedDescription(), "Request failed");
  EXPECT_EQ(transportCode(outcome.error), static_cast<int>(URLError::Code::badURL));
  EXPECT_EQ(sandbox->requestCount(), 0u);
}

// ---- Redirect rule of the private session -------------------------------------------------

TEST_F(HTTPClientTest, OnlyMarkedDeepLinkRequestsAreHeldToTheListedHosts) {
  // The list names hosts without scheme or path. The target is an address on the listed host that
  // the sandbox answers with 200.
  const std::string listed = "gcdsdk.trakelle.com";
  const std::string target = "https://" + listed + "/install_data/v5.0/id" + kAppId;
  const std::string unlisted = "https://dlsdk.trakelle.com/v1.0/ios/id" + std::string(kAppId);
  dataSource->setResolveDeepLinkURLs({listed, "other.example"});

  struct Case {
    const char* name;
    // Marked means that the request carries the tk-esp header, which the request block adds below.
    bool marked;
    std::string location;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"unmarked, unlisted host", false, unlisted, true},
      {"marked, listed host", true, target, true},
      {"marked, unlisted host", true, unlisted, false},
      // The app's fields never go out in the clear, even to a listed host.
      {"marked, listed host over http", true, "http://" + listed + "/install_data/v5.0/id" + kAppId, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same single entry, so a host added by an earlier case cannot pass
    // for this one's, and an overwritten list would show.
    dataSource->setCachedHTTPRedirections({"earlier.example"});
    // Counted over every endpoint, because the second hop lands on a different one from the first.
    const std::size_t before = sandbox->requestCount();
    sandbox->scriptNext(SandboxEndpoint::BrandedLink, SandboxAnswer::redirect(c.location, 302));

    const RequestOutcome outcome =
        request("https://shortlink.trakelle.com/abc", "GET", 0, false, false, std::nullopt, [&](URLRequest request) {
          if (c.marked) request.setValue("1", "tk-esp");
          return request;
        });

    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(sandbox->requestCount() - before, c.followed ? 2u : 1u);
    if (c.followed) {
      EXPECT_EQ(outcome.status(), 200);
      EXPECT_EQ(sandbox->requests().back().url(), c.location);
    } else {
      // A redirect that is refused is no error: the caller gets the 302 itself with the place it
      // pointed to.
      EXPECT_EQ(outcome.status(), 302);
      EXPECT_EQ(outcome.text(TKSDKHTTPResponseInfo::kLocation), c.location);
    }
    // The host is noted behind the earlier entry when a marked request was followed. An unmarked
    // one leaves the list alone even though it was redirected.
    const std::vector<std::string> expectedCached = c.marked && c.followed
                                                        ? std::vector<std::string>{"earlier.example", listed}
                                                        : std::vector<std::string>{"earlier.example"};
    EXPECT_EQ(dataSource->cachedHTTPRedirections(), expectedCached);
  }
}

// The hop rule of a marked request, from links that began on the web in the clear as well
// as encrypted (the sandbox answers on TLS only).
TEST(HTTPClientDeepLinkRedirect, OnlyWebURLsOnTheListedHostsAreFollowed) {
  const std::vector<std::string> listed{"esp-mail.test"};
  struct Case {
    const char* from;
    const char* to;
    bool followed;
  };
  // An entry covers the hosts beneath it, so esp-mail.test admits t.esp-mail.test. Going from http
  // to http or up to https is allowed, going from https down to http is not, and other schemes are
  // refused even on a listed host. Case plays no part in scheme or host.
  const Case cases[] = {
      {"https://c.esp-mail.test/c", "https://t.esp-mail.test/t", true},
      {"http://c.esp-mail.test/c", "http://t.esp-mail.test/t", true},
      {"http://c.esp-mail.test/c", "https://t.esp-mail.test/t", true},
      {"https://c.esp-mail.test/c", "http://t.esp-mail.test/t", false},
      {"https://c.esp-mail.test/c", "https://unlisted.example/t", false},
      {"http://c.esp-mail.test/c", "ftp://t.esp-mail.test/x", false},
      {"http://c.esp-mail.test/c", "gopher://t.esp-mail.test/x", false},
      {"http://c.esp-mail.test/c", "javascript://t.esp-mail.test/%0Aalert(1)", false},
      {"http://c.esp-mail.test/c", "file://t.esp-mail.test/etc/passwd", false},
      {"http://c.esp-mail.test/c", "HTTPS://T.ESP-MAIL.TEST/t", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrakelleHTTPClient::mayFollowDeepLinkRedirect(*URL::parse(c.from), *URL::parse(c.to), listed), c.followed)
        << c.from << " -> " << c.to;
  }
}

// The service's requests go on the shared session with its signatures in their headers: a
// redirect may move them between the service's hosts, never off its domain.
TEST_F(HTTPClientTest, ServiceRequestsAreRedirectedOnlyWithinTheServiceDomain) {
  struct Case {
    const char* name;
    std::string location;
    bool followed;
  };
  // The last row begins with the service's full host name but ends in another domain, which a
  // comparison by prefix or substring would let through.
  const std::vector<Case> cases = {
      {"another service host", "https://gcdsdk.trakelle.com/install_data/v5.0/id" + std::string(kAppId), true},
      {"another domain", "https://collector.example.net/steal", false},
      {"a look-alike of the domain", "https://gcdsdk.trakelle.com.example.net/steal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sandbox->requestCount();
    sandbox->scriptNext(SandboxEndpoint::SKRules, SandboxAnswer::redirect(c.location, 302));

    const RequestOutcome outcome = request(skRulesURL(), "GET", 0, false, true, std::nullopt, [](URLRequest request) {
      request.setValue("signature", "tk_sig");
      return request;
    });

    EXPECT_FALSE(outcome.error);
    // Fatal, because back() below stands for the second hop only if there was one.
    ASSERT_EQ(sandbox->requestCount() - before, c.followed ? 2u : 1u);
    if (c.followed) {
      EXPECT_EQ(sandbox->requests().back().url(), c.location);
    } else {
      EXPECT_EQ(outcome.status(), 302);
      EXPECT_EQ(outcome.text(TKSDKHTTPResponseInfo::kLocation), c.location);
    }
  }
}

// The domain is the host without its first label only where that leaves a domain of the
// service: never for an address, and never the public suffix of a two-label host.
TEST(HTTPClientRedirectDomain, AServiceRequestIsRedirectedOnlyWithinItsDomain) {
  struct Case {
    const char* request;
    const char* location;
    bool followed;
  };
  const Case cases[] = {
      {"https://gcdsdk.trakelle.com/x", "https://launches.trakelle.com/y", true},
      {"https://gcdsdk.trakelle.com/x", "https://a.b.trakelle.com/y", true},
      {"https://gcdsdk.trakelle.com/x", "https://trakelle.com/y", true},
      {"https://gcdsdk.trakelle.com/x", "https://trakelle.com.example.net/y", false},
      {"https://trakelle.com/x", "https://TRAKELLE.COM./y", true},
      {"https://trakelle.com/x", "https://evil.trakelle.com/y", false},
      {"https://localhost/x", "https://evil.localhost/y", false},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:9090/y", true},
      {"http://127.0.0.1:8080/x", "http://10.0.0.1/y", false},
      {"http://192.168.1.20/x", "http://10.168.1.20/y", false},
      {"http://[::1]/x", "http://[::1]:81/y", true},
      {"http://[2001:db8::1]/x", "http://[2001:db9::1]/y", false},
  };
  for (const Case& c : cases) {
    URLRequest request(*URL::parse(c.request));
    // Puts the rule on the request itself, which can then be asked about each location with no
    // traffic.
    TrakelleHTTPClient::keepRedirectsInServiceDomain(request);
    EXPECT_EQ(request.allowsRedirectTo(*URL::parse(c.location)), c.followed) << c.request << " -> " << c.location;
  }
}

// The list of permitted hosts comes from the data source. With an empty weak pointer there is no
// list, and a marked request is then held back from every host rather than let through to any.
TEST_F(HTTPClientTest, AMarkedRequestWithoutADataSourceFollowsNoRedirect) {
  client =
      std::make_shared<TrakelleHTTPClient>(std::weak_ptr<TKSDKHTTPClientDataSource>(), responseQueue, sharedSession);
  const std::string location = "https://gcdsdk.trakelle.com/install_data/v5.0/id" + std::string(kAppId);
  sandbox->scriptNext(SandboxEndpoint::BrandedLink, SandboxAnswer::redirect(location, 301));

  const RequestOutcome outcome =
      request("https://shortlink.trakelle.com/abc", "GET", 0, false, false, std::nullopt, [](URLRequest request) {
        request.setValue("1", "tk-esp");
        return request;
      });

  EXPECT_EQ(outcome.status(), 301);
  EXPECT_EQ(outcome.text(TKSDKHTTPResponseInfo::kLocation), location);
  EXPECT_EQ(sandbox->requestCount(), 1u);
}

}  // namespace
}  // namespace trakelle::httpclient_test
