/*
 * Checks short-link creation and the background uploads against the sandbox. For a link, the
 * fixture's create makes the call and blocks until the completion has run, after which the tests
 * look at the outcome and at the recorded request, whose signature is worked out again here. The
 * uploads take no completion, so those tests wait on the sandbox's records or on the log instead.
 * Device values and the log recorder are installed before the client is called, because the
 * request and its log lines depend on them.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <regex>

#include "httpclient_fixture.h"
#include "platform/app/Application.h"
#include "platform/data/Json.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleAES128Crypto.h"
#include "support/RecordingLogClient.h"
#include "support/ScopedDevice.h"

namespace trakelle::httpclient_test {
namespace {

using namespace std::string_literals;

// Both fields can be empty together: that is an exchange that went through but whose answer gave
// no link.
struct LinkOutcome {
  std::optional<std::string> link;
  std::optional<TKSDKError> error;
};

// Works out the signature with OpenSSL directly, so the client's result is compared with one that
// does not come from its own code. Each byte becomes two lowercase digits, high half first: 0xa5
// gives a for the 10 and then 5. SHA-256 has 32 bytes, so the text is 64 characters long.
std::string hmacHex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

class HTTPClientWaypathTest : public HTTPClientTest {
 protected:
  std::string linkURL() const { return router.waypathBaseURL("/shortlink/v1/abcd"); }

  // The defaults make a valid request, so a test names just the argument it is about. The
  // completion holds its own copy of awaited, which shares its result with the one waited on here;
  // the lambda is mutable because set changes that copy.
  LinkOutcome create(std::optional<URL> url, std::optional<std::string> devKey = kDevKey,
                     std::optional<Value> parameters = Value::Dictionary{{"pid", "media"}}) {
    Awaited<LinkOutcome> awaited;
    client->createWaypath(std::move(url), 86400, "brand.example", std::move(devKey), std::move(parameters),
                          [awaited](std::optional<std::string> link, std::optional<TKSDKError> error) mutable {
                            awaited.set({std::move(link), std::move(error)});
                          });
    return awaited.get();
  }
};

TEST_F(HTTPClientWaypathTest, PostsASignedBodyAndHandsBackTheLink) {
  // Pins the system version and model that the meta part of the body is expected to repeat.
  ScopedDevice device(Value::Dictionary{{"systemVersion", "17.5"}, {"model", "iPhone"}});
  sandbox->scriptNext(SandboxEndpoint::BrandedLink,
                      SandboxAnswer::withStatus(200, "https://brand.example/Xy12", "text/plain"));

  const LinkOutcome outcome = create(URL::parse(linkURL()));

  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.link, "https://brand.example/Xy12");
  const auto recorded = sandbox->requests(SandboxEndpoint::BrandedLink);
  ASSERT_EQ(recorded.size(), 1u);
  const SandboxRequest& sent = recorded[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");

  auto body = parseJson(sent.body);
  // Fatal, as the lookups below need a dictionary; the raw body is printed if it is something
  // else.
  ASSERT_TRUE(body && body.value()->isDictionary()) << sent.body;
  const Value& b = *body.value();
  // The lifetime goes in as the number 86400 and is sent as a string.
  EXPECT_EQ(*b.find("ttl"), Value("86400"));
  EXPECT_EQ(*b.find("brand_domain"), Value("brand.example"));
  EXPECT_EQ(*b.find("data"), (Value::Dictionary{{"pid", "media"}}));
  // New for each request and part of the signing key, so it has to be read from the body before
  // the signature can be checked.
  const std::string uuid = b.find("uuid")->asString().value_or("");
  // Upper-case hex with a 4 at the head of the third group and 8, 9, A or B at the head of the
  // fourth, the form of a random UUID.
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << uuid;
  const Value& meta = *b.find("meta");
  EXPECT_EQ(*meta.find("build_number"), Value(contract::kSDKVersion));
  EXPECT_EQ(*meta.find("systemversion"), Value("17.5"));
  EXPECT_EQ(*meta.find("model"), Value("iPhone"));
  EXPECT_TRUE(meta.find("platformextension"));
  EXPECT_TRUE(meta.find("platform"));

  // The service checks the signature over exactly the bytes it received.
  const std::string sep = "\xE2\x81\xA3";
  // The key is the developer key, the uuid and v2 run together; the message is the method, v2 and
  // the body with the separator between them. The body is used as received, since parsing it and
  // writing it out again could change its bytes and with them the signature.
  EXPECT_EQ(sent.header("Tk-Signature"), hmacHex(kDevKey + uuid + "v2", "POST" + sep + "v2" + sep + sent.body));
}

// An answer that is no link leaves both link and error empty, so callers must not take a missing
// error for success. Even a 201 with a good link in it is passed over. An empty body counts as an
// empty text when it comes with a text type, and as no link when it has no type.
TEST_F(HTTPClientWaypathTest, OnlyAPlain200AnswerGivesALink) {
  struct Case {
    const char* name;
    SandboxAnswer answer;
    std::optional<std::string> expectedLink;
  };
  const std::vector<Case> cases = {
      {"created", SandboxAnswer::withStatus(201, "https://brand.example/a", "text/plain"), std::nullopt},
      {"server error", SandboxAnswer::withStatus(500, "https://brand.example/a", "text/plain"), std::nullopt},
      {"not text", SandboxAnswer::withStatus(200, "\xff\xfe"s, "application/octet-stream"), std::nullopt},
      {"empty with a type", std::move(SandboxAnswer::withStatus(200)).withHeader("Content-Type", "text/plain"), ""},
      {"empty without a type", SandboxAnswer::withStatus(200, "", ""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox->scriptNext(SandboxEndpoint::BrandedLink, c.answer);
    const LinkOutcome outcome = create(URL::parse(linkURL()));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.link, c.expectedLink);
  }
  // Short links are never retried.
  EXPECT_EQ(sandbox->requests(SandboxEndpoint::BrandedLink).size(), cases.size());
}

// The platform's error arrives as it is, in its own domain, and not wrapped in a "Request failed"
// as it is for the client's other requests.
TEST_F(HTTPClientWaypathTest, ATransportFailureIsHandedOn) {
  sandbox->script(SandboxEndpoint::BrandedLink, SandboxAnswer::dropped());

  const LinkOutcome outcome = create(URL::parse(linkURL()));

  EXPECT_FALSE(outcome.link);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain(), "NSURLErrorDomain");
  EXPECT_EQ(outcome.error->code(), static_cast<int>(URLError::Code::networkConnectionLost));
}

// The arguments are checked before anything is sent, and the completion is still called with the
// reason. An empty developer key is treated like a missing one.
TEST_F(HTTPClientWaypathTest, WithoutURLOrDeveloperKeyNothingIsSentAndTheCallerHearsWhy) {
  struct Case {
    std::optional<URL> url;
    std::optional<std::string> devKey;
    const char* expectedMessage;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kDevKey, "Invalid parameter not satisfying: url"},
      {URL::parse(linkURL()), std::nullopt, "Invalid parameter not satisfying: devKey"},
      {URL::parse(linkURL()), "", "Invalid parameter not satisfying: devKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedMessage);
    const LinkOutcome outcome = create(c.url, c.devKey);
    EXPECT_FALSE(outcome.link);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), TKSDKError::kDeepLinkDomain);
    EXPECT_EQ(outcome.error->localizedDescription(), c.expectedMessage);
  }
  EXPECT_EQ(sandbox->requestCount(), 0u);
}

// ---- Background uploads ------------------------------------------------------------------

TEST_F(HTTPClientWaypathTest, UploadsGoOutThroughTheBackgroundSession) {
  const std::string logs = R"({"lines":["a","b"]})";
  client->sendEncryptedRequestWith(*URL::parse(router.remoteDebugV2URL(kAppId)), kDevKey, logs);
  const std::string stats = R"({"app_id":"1234567890","devkey":"dev-key-of-the-app","statType":"user_closed_app"})";
  client->sendRequestWithConfiguration(*URL::parse(router.statsURL(kAppId)), stats);

  // The upload calls return before the service has the requests, so both must have arrived before
  // the records are read.
  ASSERT_TRUE(sandbox->waitForRequests(2, kPatience));
  const auto debug = sandbox->requests(SandboxEndpoint::RemoteDebugV2);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].header("Content-Type"), "application/octet-stream");
  // The sandbox decrypts the upload with its own code; the plaintext must be the logs byte for
  // byte.
  EXPECT_TRUE(debug[0].passed("decryption"));
  EXPECT_EQ(debug[0].plaintext, logs);

  const auto closed = sandbox->requests(SandboxEndpoint::Statistics);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].method, "POST");
  EXPECT_EQ(closed[0].header("Content-Type"), "application/text");
  // The statistics go out as given, without encryption.
  EXPECT_EQ(closed[0].body, stats);
  EXPECT_TRUE(client->bgSession());
}

TEST_F(HTTPClientWaypathTest, WithoutABackgroundSessionTheUploadIsDroppedWithAWarning) {
  // The identifier is taken, so the platform gives the client no session of its own.
  auto other = URLSession::make(URLSessionConfiguration::backgroundConfiguration("com.trakelle.sdk"));
  // Unless this session holds the identifier, the client would get its own and the test would show
  // nothing. It has to stay alive across the upload call for the same reason.
  ASSERT_TRUE(other);
  auto logs = RecordingLogClient::install();

  client->sendRequestWithConfiguration(*URL::parse(router.statsURL(kAppId)), "{}");

  // The call has no way to report a failure to its caller, so the warning is the one trace of the
  // lost upload.
  EXPECT_EQ(logs->textsContaining("WARN: bgSession is nil").size(), 1u);
  EXPECT_EQ(sandbox->requestCount(), 0u);
}

// With system version 9.3 the client makes no background session. It uses the shared one and asks
// the application for a background task for the length of the upload, which must be given back
// afterwards.
TEST_F(HTTPClientWaypathTest, OnSystemNineUploadsRunAsABackgroundTaskOnTheSharedSession) {
  ScopedDevice device(Value::Dictionary{{"systemVersion", "9.3"}});
  auto logs = RecordingLogClient::install();

  client->sendRequestWithConfiguration(*URL::parse(router.statsURL(kAppId)), "{}");

  ASSERT_TRUE(sandbox->waitForRequests(1, kPatience));
  EXPECT_FALSE(client->bgSession());
  // The task ends with the answer; the log tells its course.
  for (const char* step :
       {"dispatched background task", "starting background task", "Response 200 ok.", "ending background task"}) {
    // The later steps are logged after the call has returned, so each is waited for first. The
    // count that follows then shows that it was logged once and not repeated.
    EXPECT_TRUE(eventually([&] { return !logs->textsContaining(step).empty(); })) << step;
    EXPECT_EQ(logs->textsContaining(step).size(), 1u) << step;
  }
  // Read after the ending step has been seen in the log; a task still counted here would be one
  // that was begun and not ended.
  EXPECT_EQ(Application::shared().backgroundTaskCount(), 0u);
}

}  // namespace
}  // namespace trakelle::httpclient_test
