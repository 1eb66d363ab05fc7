/*
 * Runs the client's sendEvent end to end against a sandbox server on the loopback and checks what
 * the caller gets back, what reached the server and what was logged. A test builds a record, may
 * script the sandbox's answer for an endpoint, and sends; the send blocks until the client's
 * completion has delivered its arguments. It then compares that outcome with the sandbox's
 * recorded requests or the recorded log lines. Scripts and log recording have to be in place
 * before the send. The fixture starts a new sandbox and client for each test, so requests and
 * scripts do not carry over between tests.
 */
#include "httpclient_fixture.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogConsoleClient.h"
#include "request/TKSDKEvent.h"
#include "transport/TKSDKHTTPAnswer.h"
#include "platform/net/URLError.h"
#include "request/TKSDKServiceContract.h"
#include "support/RecordingLogClient.h"
#include "support/ScopedDevice.h"

namespace trakelle::httpclient_test {
namespace {

// What one sendEvent completion delivered, and whether it ran on the response queue. The defaults
// are also what a test sees when the completion never runs, since the wait then returns an empty
// value.
struct EventOutcome {
  std::optional<Value::Dictionary> response;
  std::optional<TKSDKError> error;
  // Kept apart from 0, which the client reports when it has no answer: -1 means that no completion
  // came.
  std::int64_t status = -1;
  bool onResponseQueue = false;
};

class HTTPClientEventTest : public HTTPClientTest {
 protected:
  // The default key is the one the sandbox registers for the app, so a plain record decrypts
  // there. Passing nullopt for devKey leaves the field out altogether, which makes the record
  // impossible to encrypt.
  static TKSDKEvent record(TKSDKEventOptions options, std::optional<std::string> devKey = kDevKey,
                           std::optional<std::int64_t> attStatus = std::nullopt) {
    auto body = std::make_shared<Value::Dictionary>(Value::Dictionary{
        {"timestamp", "1765990000.123456"},
        {"uid", "1765990000123-4242424242424242424"},
        {"systemversion", "17.5"},
        {"firstLaunchDate", "2025-12-17_170000+0000"},
        {"eventvalue", ""},
        {"counter", "1"},
    });
    if (devKey) body->emplace("dev_key", *devKey);
    if (attStatus) body->emplace("att_status", *attStatus);
    return TKSDKEvent::eventWithParameters(body, "", std::string(contract::kSDKVersion), options);
  }

  EventOutcome send(TKSDKEvent& event) {
    Awaited<EventOutcome> awaited;
    // The lambda holds a copy of awaited, but copies share one promise through their shared
    // pointers, so a set there wakes the get below. A completion that runs after the wait gave up
    // still writes to live state.
    client->sendEvent(event, router, contract::kServerAPIVersion, kAppId,
                      [awaited, queue = responseQueue](std::optional<Value::Dictionary> response,
                                                       std::optional<TKSDKError> error, std::int64_t status) mutable {
                        // The queue has to be asked here, inside the completion; the test thread
                        // that reads the outcome could not tell afterwards.
                        awaited.set({std::move(response), std::move(error), status, queue->isCurrent()});
                      });
    return awaited.get();
  }
};

TEST_F(HTTPClientEventTest, SendsTheRecordSignedAndEncryptedToItsEndpointAndHandsBackTheAnswer) {
  auto logs = RecordingLogClient::install();
  TKSDKEvent launch = record(TKSDKEventOptionLaunch);

  const EventOutcome outcome = send(launch);

  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_TRUE(outcome.onResponseQueue);
  ASSERT_TRUE(outcome.response);
  // No answer was scripted, so this is the sandbox's own reply to a launch.
  EXPECT_EQ(Value(*outcome.response), (Value::Dictionary{{"monitor", 0}, {"send_background", 1}}));

  const auto recorded = sandbox->requests(SandboxEndpoint::Launch);
  ASSERT_EQ(recorded.size(), 1u);
  const SandboxRequest& sent = recorded[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_TRUE(sent.host.starts_with(TKSDKRouter::getDynamicPrefix(kAppId)));
  EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(sent.allChecksPassed());
  EXPECT_TRUE(sent.passed("decryption"));
  EXPECT_TRUE(sent.passed("cksm_v2"));
  EXPECT_TRUE(sent.passed("ref"));
  ASSERT_TRUE(sent.bodyValue("cksm_v2"));
  // The request log shows the body as it went out, signature included.
  auto shown = logs->textsContaining("<~+~   SEND Start:   ");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find(sent.url()), std::string::npos);
  EXPECT_NE(shown[0].find("\"cksm_v2\""), std::string::npos);
  EXPECT_EQ(logs->textsContaining("[HTTP] \nResult: ").size(), 1u);
}

TEST_F(HTTPClientEventTest, AnAuthorisedTrackingUserSendsToTheTrackingDomain) {
  ScopedDevice device(Value::Dictionary{{"systemVersion", "17.5"}});
  // The 3 goes into att_status. The record of the previous test has no such field, and its host
  // starts with the app's dynamic prefix instead.
  TKSDKEvent launch = record(TKSDKEventOptionLaunch, kDevKey, 3);

  EXPECT_EQ(send(launch).status, 200);

  const auto recorded = sandbox->requests(SandboxEndpoint::Launch);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].host.starts_with(contract::kTrackingDomainPrefix)) << recorded[0].host;
}

TEST_F(HTTPClientEventTest, MapsTheAnswerStatusToTheNetworkError) {
  struct Case {
    int status;
    std::optional<std::int64_t> expectedCode;  // nothing: a success
    // Requests that reach the sandbox for one send, so 3 means the first try and two more.
    std::size_t expectedAttempts;
  };
  // Error code and retrying vary independently: 400 and 403 both give code 50 but only 403 is
  // tried again, and 404 and 502 both give 40 but only 502 is. At the upper edge 600 is still a
  // failure, while 601 counts as a success.
  const std::vector<Case> cases = {
      {201, std::nullopt, 1}, {304, std::nullopt, 1}, {400, 50, 1}, {403, 50, 3}, {404, 40, 1},
      {500, 50, 3},           {502, 40, 3},           {503, 50, 3}, {600, 40, 1}, {601, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status));
    // A 304 carries no body: bytes after it would be read as the next answer.
    sandbox->script(SandboxEndpoint::InAppEvent,
                    SandboxAnswer::withStatus(c.status, c.status == 304 ? "" : R"({"answer":true})"));
    // The sandbox keeps the requests of earlier rows, so each row counts from here. By the 403 row
    // three have arrived, one each for 201, 304 and 400; six afterwards make three attempts.
    const std::size_t before = sandbox->requests(SandboxEndpoint::InAppEvent).size();
    TKSDKEvent event = record(TKSDKEventOptionInAppEvent);

    const EventOutcome outcome = send(event);

    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(outcome.onResponseQueue);
    EXPECT_EQ(sandbox->requests(SandboxEndpoint::InAppEvent).size() - before, c.expectedAttempts);
    if (!c.expectedCode) {
      EXPECT_FALSE(outcome.error);
      if (c.status != 304) {
        EXPECT_EQ(outcome.response, (Value::Dictionary{{"answer", true}}));
      }
      continue;
    }
    // The body was valid JSON, yet a failure status withholds it from the caller.
    EXPECT_FALSE(outcome.response);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), TKSDKError::kNetworkDomain);
    EXPECT_EQ(outcome.error->code(), *c.expectedCode);
    EXPECT_EQ(outcome.error->localizedDescription(), "Status code failure: " + std::to_string(c.status));
    // Only a failed transport carries an underlying error; an answer with a bad status is complete
    // in itself.
    EXPECT_FALSE(outcome.error->underlyingError());
  }
}

// A refusal is nearly always the game's setting: the service's reason reaches the log
// without debug mode, in one bounded line of plain text, whatever the body holds.
TEST_F(HTTPClientEventTest, TheServicesReasonForARefusalIsLoggedWithoutDebugMode) {
  auto log = RecordingLogClient::install();
  const std::string longReason(5000, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string reason;  // empty: no line expected
  };
  // The rows fix the order of choice: a non-empty error string, else message, the first entry of a
  // list, and the whole body when no field fits. Each control or invalid byte becomes one question
  // mark, so a newline and an escape give two.
  const std::vector<Case> cases = {
      {"error field", 400, R"({"error":"decryption: the developer key does not match"})",
       "decryption: the developer key does not match"},
      {"message field", 404, R"({"message":"no such app"})", "no such app"},
      {"list of errors", 401, R"({"errors":["signature: mismatch","other"]})", "signature: mismatch"},
      {"plain text", 400, "bad request\n\x1b[31mred", "bad request??[31mred"},
      {"no body", 400, "", "(no reason given)"},
      {"a long reason is cut", 400, "{\"error\":\"" + longReason + "\"}", std::string(300, 'x') + "..."},
      {"empty error, then a message", 400, R"({"error":"","message":"m"})", "m"},
      {"error of another type, then a message", 400, R"({"error":42,"message":"m"})", "m"},
      {"error object", 400, R"({"error":{"message":"inner"}})", "inner"},
      {"list of error objects", 400, R"({"errors":[{"message":"first"},{"message":"second"}]})", "first"},
      {"JSON without a message", 400, R"({"code":7})", R"({"code":7})"},
      {"invalid UTF-8", 400, "bad \xff\xfe\xc3 key", "bad ??? key"},
      {"escape inside JSON", 400, R"({"error":"\u001b[2J\u0000x"})", "?[2J?x"},
      {"a body that echoes the developer key", 400, std::string("unknown key ") + kDevKey + ".",
       "unknown key " + TKSDKLogConsoleClient::hiddenStringWithExceptionalString(kDevKey) + "."},
      {"a JSON message that echoes it", 403, std::string(R"({"error":"key )") + kDevKey + R"( refused"})",
       "key " + TKSDKLogConsoleClient::hiddenStringWithExceptionalString(kDevKey) + " refused"},
      {"not a refusal", 500, R"({"error":"busy"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines of earlier rows would otherwise be counted in this one.
    log->clear();
    sandbox->script(SandboxEndpoint::InAppEvent, SandboxAnswer::withStatus(c.status, c.body));
    TKSDKEvent event = record(TKSDKEventOptionInAppEvent);
    EXPECT_EQ(send(event).status, c.status);
    const auto lines = log->textsContaining("The service refused");
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // One line per send, not per attempt: 403 is tried three times and still may leave only one.
    ASSERT_EQ(lines.size(), 1u);
    // Matching from the status to the end of the line also proves the cut: exactly 300 characters
    // and the dots, with nothing after them.
    EXPECT_TRUE(lines[0].ends_with("(" + std::to_string(c.status) + "): " + c.reason)) << lines[0];
    EXPECT_EQ(lines[0].find(kDevKey), std::string::npos);
    // The search returns texts only, so the flag is found by matching the text among the full
    // entries.
    for (const auto& entry : log->entries()) {
      if (entry.text == lines[0]) {
        EXPECT_TRUE(entry.flag & TKSDKLogFlag::AlwaysShow) << entry.flag;
      }
    }
  }

  // The service's own answer to a record sealed with another key names what failed.
  log->clear();
  // The last row's scripted 500 would otherwise answer this record too.
  sandbox->clearScripts();
  TKSDKEvent foreign = record(TKSDKEventOptionInAppEvent, std::string("another-dev-key-000"));
  EXPECT_EQ(send(foreign).status, 400);
  const auto lines = log->textsContaining("The service refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("decryption"), std::string::npos) << lines[0];
}

// An answer over the size the client reads is a network failure to the caller; the log
// still says it came, and with which status, so a refusal is not mistaken for the network.
TEST_F(HTTPClientEventTest, AnAnswerTooLargeToReadIsSaidWithItsStatus) {
  auto log = RecordingLogClient::install();
  const std::size_t tooLarge = URLSessionConfiguration::defaultConfiguration().maximumResponseSize + 1;
  sandbox->script(SandboxEndpoint::InAppEvent, SandboxAnswer::withStatus(400, std::string(tooLarge, 'A')));
  TKSDKEvent event = record(TKSDKEventOptionInAppEvent);
  const EventOutcome outcome = send(event);
  // The caller gets 0 although a 400 arrived; only the log line keeps the real status.
  EXPECT_EQ(outcome.status, 0);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), 40);
  const auto lines = log->textsContaining("was too large to read");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("its status was 400"), std::string::npos) << lines[0];
  EXPECT_LT(lines[0].size(), 600u);
}

TEST_F(HTTPClientEventTest, ATransportFailureIsANetworkFailureWithoutStatus) {
  sandbox->script(SandboxEndpoint::InAppEvent, SandboxAnswer::dropped());
  TKSDKEvent event = record(TKSDKEventOptionInAppEvent);

  const EventOutcome outcome = send(event);

  EXPECT_EQ(outcome.status, 0);
  EXPECT_FALSE(outcome.response);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain(), TKSDKError::kNetworkDomain);
  EXPECT_EQ(outcome.error->code(), 40);
  EXPECT_EQ(outcome.error->localizedDescription(), "Network failure");
  ASSERT_TRUE(outcome.error->underlyingError());
  EXPECT_EQ(outcome.error->underlyingError()->localizedDescription(), "Request failed");
  // The drop stays scripted, so a second attempt would show up here as another request.
  EXPECT_EQ(sandbox->requests(SandboxEndpoint::InAppEvent).size(), 1u);
}

// A launch's or event's answer is a few hundred bytes: one past the cap is not read into
// memory but cut, and counts as no answer (tried again later); one within it is read.
TEST_F(HTTPClientEventTest, AnAnswerOverTheEventCapIsCutAndCountsAsUnanswered) {
  const std::size_t cap = TKSDKHTTPAnswer::kMaximumEventAnswerSize;
  // The JSON around the letters takes 8 bytes, so this body is cap + 8 bytes long.
  sandbox->scriptNext(SandboxEndpoint::InAppEvent,
                      SandboxAnswer::withStatus(200, "{\"x\":\"" + std::string(cap, 'a') + "\"}"));
  TKSDKEvent event = record(TKSDKEventOptionInAppEvent);
  EventOutcome outcome = send(event);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_FALSE(outcome.response);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), 40);
  // Code 40 is shared with a dropped connection; the URL error's number in the description shows
  // that the size was the cause.
  EXPECT_NE(
      outcome.error->description().find(std::to_string(static_cast<int>(URLError::Code::dataLengthExceedsMaximum))),
      std::string::npos)
      << outcome.error->description();

  // With the same 8 bytes around cap - 16 letters the body is cap - 8 bytes, just within the
  // limit.
  sandbox->scriptNext(SandboxEndpoint::InAppEvent,
                      SandboxAnswer::withStatus(200, "{\"x\":\"" + std::string(cap - 16, 'a') + "\"}"));
  TKSDKEvent second = record(TKSDKEventOptionInAppEvent);
  outcome = send(second);
  EXPECT_EQ(outcome.status, 200);
  ASSERT_TRUE(outcome.response);
  EXPECT_TRUE(outcome.response->contains("x"));
}

TEST_F(HTTPClientEventTest, ARecordThatCannotBeEncryptedIsNotSentAndCountsAsUnanswered) {
  TKSDKEvent event = record(TKSDKEventOptionInAppEvent, std::nullopt);

  const EventOutcome outcome = send(event);

  EXPECT_EQ(outcome.status, 0);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), 40);
  EXPECT_EQ(outcome.error->localizedDescription(), "Network failure");
  // The completion keeps to the response queue even when the send fails before any request is
  // made.
  EXPECT_TRUE(outcome.onResponseQueue);
  // Counts requests to the whole sandbox, so nothing went to another endpoint either.
  EXPECT_EQ(sandbox->requestCount(), 0u);
}

}  // namespace
}  // namespace trakelle::httpclient_test
