#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "SandboxClient.h"
#include "SandboxInspector.h"
#include "platform/data/Json.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleAES128Crypto.h"

namespace trakelle {
namespace {

// The transparent comparator std::less<> lets find() take a string_view directly, without building
// a std::string for the lookup.
const std::map<std::string, std::string, std::less<>> kApps = {{"1234567890", "dev-key-of-the-app"}};

// Key lookup handed to the inspector. An empty optional means the app is unknown, which is
// different from a known app with a wrong key.
std::optional<std::string> knownApps(std::string_view appId) {
  const auto it = kApps.find(appId);
  if (it == kApps.end()) return std::nullopt;
  return it->second;
}

// The request as the server hands it to the inspector.
SandboxRequest received(SandboxEndpoint endpoint, const std::string& url, std::string body) {
  SandboxRequest request;
  request.endpoint = endpoint;
  request.method = "POST";
  // The search starts three characters past "://", so the slashes of the scheme are skipped. The
  // URL must have a slash after its host, otherwise pathStart is npos and substr throws.
  const std::size_t pathStart = url.find('/', url.find("://") + 3);
  const std::size_t queryStart = std::min(url.find('?', pathStart), url.size());
  request.path = url.substr(pathStart, queryStart - pathStart);
  std::string_view query = queryStart < url.size() ? std::string_view(url).substr(queryStart + 1) : "";
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    const std::size_t equals = pair.find('=');
    // Names and values are stored exactly as they stand in the URL, with no percent-decoding.
    request.query.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
    // Drops the pair and its "&". The last pair has no "&" after it, so the count is capped:
    // "app_id=1234567890" is 17 characters long, and removing 18 would be undefined behaviour.
    query.remove_prefix(std::min(pair.size() + 1, query.size()));
  }
  request.body = std::move(body);
  return request;
}

// The endpoint is passed in rather than derived from the URL, so the caller must choose one that
// fits the launch's options.
SandboxRequest inspected(const LaunchBody& launch, SandboxEndpoint endpoint = SandboxEndpoint::Launch) {
  const auto client = buildClientRequest(launch);
  auto request = received(endpoint, client.url, client.body);
  SandboxInspector::inspect(request, knownApps);
  return request;
}

// Keeps the order in which the checks were recorded, so the lists the tests expect depend on that
// order too.
std::vector<std::string> failedChecks(const SandboxRequest& request) {
  std::vector<std::string> names;
  for (const auto& check : request.checks) {
    if (!check.passed) names.push_back(check.name);
  }
  return names;
}

// A failed encryption comes back as an empty string. The cases using it expect a failure in
// "body", while an empty body fails "decryption", so such a slip would show up.
std::string encrypted(std::string_view plaintext, std::string_view key) {
  const auto payload = TrakelleAES128Crypto::encrypt(plaintext, key);
  return payload ? std::string(payload->begin(), payload->end()) : std::string();
}

TEST(SandboxInspectorTest, ASignedEncryptedLaunchPassesEveryCheck) {
  for (const auto& [options, endpoint] : std::vector<std::pair<TKSDKEventOptions, SandboxEndpoint>>{
           {0x100, SandboxEndpoint::Launch},
           {0x1900, SandboxEndpoint::FirstLaunch},
           {0x80, SandboxEndpoint::InAppEvent},
           {0x20, SandboxEndpoint::ValidateAndLog},  // names its app as "id" + app id
       }) {
    LaunchBody launch;
    launch.options = options;
    const auto request = inspected(launch, endpoint);
    // A launch's body carries no purchase: the validate-and-log "purchase" check is the
    // revenue tests' business.
    std::vector<std::string> names;
    for (const auto& check : request.checks) {
      if (check.name != "purchase") names.push_back(check.name);
    }
    // Comparing the whole list pins the number and the order of the checks, so one that is added,
    // dropped or moved fails here even if it passes.
    EXPECT_EQ(names, (std::vector<std::string>{"app", "decryption", "body", "dev_key", "cksm_v2", "ref"}));
    for (const auto& name : names) EXPECT_TRUE(request.passed(name)) << name;
    // The id is stored bare, even for the endpoint that sends it with the "id" prefix.
    EXPECT_EQ(request.appId, "1234567890");
    ASSERT_NE(request.bodyValue("uid"), nullptr);
    EXPECT_EQ(*request.bodyValue("uid"), Value("1765990000123-4242424242424242424"));
  }
}

TEST(SandboxInspectorTest, TheChecksumBindsTheSignedValuesAndTheFlagsItCarries) {
  struct Case {
    std::string key;
    std::string value;
    std::vector<std::string> failed;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"timestamp", "1765990001.123456", {"cksm_v2"}, "expected "},
      {"uid", "someone-else", {"cksm_v2"}, "expected "},
      {"systemversion", "18.0", {"cksm_v2"}, "expected "},
      {"firstLaunchDate", "", {"cksm_v2"}, "expected "},
      {"cksm_v2", std::string(contract::kFallbackChecksum), {"cksm_v2"}, "fallback"},
      {"cksm_v2", "", {"cksm_v2"}, "44 characters expected, 0 received"},
      {"cksm_v2", "0123456789abcdef" + std::string(28, 'f'), {"cksm_v2"}, "flag word does not decode"},
      {"ref", "0;0;0;0;0", {"ref"}, "not the agreed reference"},
      // Values the checksum does not cover may change.
      {"counter", "7", {}, ""},
  };
  for (const auto& c : cases) {
    LaunchBody launch;
    launch.tamperKey = c.key;
    launch.tamperValue = c.value;
    const auto request = inspected(launch);
    EXPECT_EQ(failedChecks(request), c.failed) << c.key << "=" << c.value;
    if (!c.failed.empty()) {
      EXPECT_NE(request.check(c.failed.front())->detail.find(c.detail), std::string::npos)
          << request.check(c.failed.front())->detail;
    }
  }

  LaunchBody flagged;
  flagged.flags = {.isSimulator = true,
                   .isDevBuild = false,
                   .isJailBroken = true,
                   .isCounterValid = false,
                   .isDebuggerAttached = true};
  const auto request = inspected(flagged);
  EXPECT_TRUE(request.passed("cksm_v2"));
  EXPECT_EQ(request.check("cksm_v2")->detail,
            "flags: simulator 1, development build 0, jailbroken 1, counter valid 0, debugger 1");
}

TEST(SandboxInspectorTest, FlagWordsDecodeOnlyWhenTheClientCouldHaveWrittenThem) {
  // Five flags give 32 combinations, one bit per flag: bits = 5 is binary 00101 and sets the first
  // and the third.
  for (unsigned bits = 0; bits < 32; ++bits) {
    const TKSDKChecksum::SanityFlags flags{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0,
                                           (bits & 16) != 0};
    const auto decoded = SandboxInspector::decodeFlagWord(TKSDKChecksum::calculateV2SanityFlags(flags));
    ASSERT_TRUE(decoded) << bits;
    // Encoding the decoded flags again compares the five of them at once, and shows that decoding
    // undoes encoding.
    EXPECT_EQ(TKSDKChecksum::calculateV2SanityFlags(*decoded), TKSDKChecksum::calculateV2SanityFlags(flags));
  }
  const std::string valid = TKSDKChecksum::calculateV2SanityFlags({});
  std::string upper = valid;
  // The cast matters because toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Without a letter among the hex digits the upper-case word would equal the valid one, and the
  // case below would prove nothing.
  ASSERT_NE(upper, valid);
  // A flag digit other than 0 or 1: "2" at the first flag position.
  std::string badFlag = valid;
  // The word holds two hex digits per character, so characters 2 and 3 are its second byte. The
  // "2" is masked first because decoding applies the same XOR and must get "2" back, so that the
  // flag's value is what is refused.
  const unsigned two = static_cast<unsigned char>('2') ^ contract::kFlagWordOddMask;
  badFlag.replace(2, 2, std::string{"0123456789abcdef"[two >> 4], "0123456789abcdef"[two & 0xF]});
  for (const std::string& word : {valid.substr(2), valid + "00", upper, badFlag, std::string(28, 'z')}) {
    EXPECT_FALSE(SandboxInspector::decodeFlagWord(word)) << word;
  }
}

TEST(SandboxInspectorTest, BodiesThatCannotBeReadFailCleanly) {
  const std::string url = buildClientRequest({}).url;
  struct Case {
    std::string name;
    std::string body;
    std::string failedCheck;
    std::string detail;
  };
  // The cases stop at successive stages. A raw body of 41 bytes is two 16-byte AES blocks and 9
  // bytes over, so it is refused before decrypting. An encrypted empty text does decrypt, and
  // fails one stage later as an empty body.
  const std::vector<Case> cases = {
      {"another developer key", buildClientRequest(launchFor("1234567890", "not-the-apps-key")).body, "decryption",
       "does not decrypt"},
      {"empty", "", "decryption", "not an encrypted payload"},
      {"plain JSON", R"({"uid":"u"})", "decryption", "not an encrypted payload"},
      {"truncated payload", buildClientRequest({}).body.substr(0, 41), "decryption", "not an encrypted payload"},
      {"encrypted text", encrypted("not json", "dev-key-of-the-app"), "body", "not JSON"},
      {"encrypted array", encrypted("[1,2]", "dev-key-of-the-app"), "body", "not an object"},
      {"encrypted nothing", encrypted("", "dev-key-of-the-app"), "body", "empty"},
  };
  for (const auto& c : cases) {
    auto request = received(SandboxEndpoint::Launch, url, c.body);
    SandboxInspector::inspect(request, knownApps);
    if (c.name == "another developer key" && failedChecks(request) == std::vector<std::string>{"body"}) {
      // About one wrong key in 256 leaves bytes that happen to end in valid padding:
      // decryption "succeeds" and the garbage is then refused as a body instead.
      EXPECT_FALSE(request.decodedBody);
      // Skips the assertions below, which expect the failure under "decryption".
      continue;
    }
    EXPECT_EQ(failedChecks(request), std::vector<std::string>{c.failedCheck}) << c.name;
    ASSERT_NE(request.check(c.failedCheck), nullptr) << c.name;
    EXPECT_NE(request.check(c.failedCheck)->detail.find(c.detail), std::string::npos)
        << c.name << ": " << request.check(c.failedCheck)->detail;
    EXPECT_FALSE(request.decodedBody) << c.name;
    // Null means the checksum was not judged at all, since there are no decoded values to compute
    // it from.
    EXPECT_EQ(request.check("cksm_v2"), nullptr) << c.name;
  }
}

TEST(SandboxInspectorTest, AnUnknownAppIsReportedAndNothingIsDecrypted) {
  // The body is encrypted with a key that exists, so the refusal comes from the app id alone.
  // Decryption is still recorded as failed, though it was not tried.
  auto request = inspected(launchFor("999", "dev-key-of-the-app"));
  EXPECT_EQ(failedChecks(request), (std::vector<std::string>{"app", "decryption"}));
  EXPECT_EQ(request.appId, "999");
  EXPECT_EQ(request.check("decryption")->detail, "not attempted: no developer key for this app");

  auto nameless = received(SandboxEndpoint::Launch, "https://h/api/v6.14/iosevent", buildClientRequest({}).body);
  SandboxInspector::inspect(nameless, knownApps);
  EXPECT_EQ(nameless.check("app")->detail, "the request names no app");
}

TEST(SandboxInspectorTest, StatisticsCarryTheDeveloperKeyInTheirPlainBody) {
  const std::string url = "https://abc123-stats.trakelle.com/stats?app_id=1234567890";
  struct Case {
    std::string body;
    std::vector<std::string> failed;
  };
  // A missing key fails the same check as a wrong one. When the body is not JSON, "body" is the
  // single failure and no key failure is added.
  for (const auto& c : std::vector<Case>{
           {R"({"app_id":"1234567890","devkey":"dev-key-of-the-app","statType":"user_closed_app"})", {}},
           {R"({"app_id":"1234567890","devkey":"guessed","statType":"user_closed_app"})", {"dev_key"}},
           {R"({"app_id":"1234567890"})", {"dev_key"}},
           {"user_closed_app", {"body"}},
           {"", {"body"}},
       }) {
    auto request = received(SandboxEndpoint::Statistics, url, c.body);
    SandboxInspector::inspect(request, knownApps);
    EXPECT_EQ(failedChecks(request), c.failed) << c.body;
    EXPECT_EQ(request.check("cksm_v2"), nullptr);
  }
}

TEST(SandboxInspectorTest, RequestsWithoutASignedBodyOnlyNameTheirApp) {
  auto conversionData = received(SandboxEndpoint::ConversionData,
                                 "https://abc123-gcdsdk.trakelle.com/install_data/v5.0/id1234567890?device_id=u", "");
  conversionData.method = "GET";
  SandboxInspector::inspect(conversionData, knownApps);
  ASSERT_EQ(conversionData.checks.size(), 1u);
  EXPECT_TRUE(conversionData.passed("app"));
  EXPECT_EQ(conversionData.appId, "1234567890");

  // A JSON body is read when it says it is JSON, and held to it.
  auto report = received(SandboxEndpoint::SKANErrorReport,
                         "https://abc123-skanreport.trakelle.com/api/dynamic-report/1", "{oops");
  report.headers.emplace_back("content-type", "application/json");
  SandboxInspector::inspect(report, knownApps);
  EXPECT_EQ(failedChecks(report), std::vector<std::string>{"body"});

  // The second remote-debug upload is encrypted but carries no checksum.
  auto upload = received(SandboxEndpoint::RemoteDebugV2,
                         "https://abc123-monitorsdk.trakelle.com/api/remote-debug/v2.0?app_id=id1234567890",
                         encrypted("log lines", "dev-key-of-the-app"));
  SandboxInspector::inspect(upload, knownApps);
  EXPECT_TRUE(upload.allChecksPassed());
  EXPECT_EQ(upload.plaintext, "log lines");
  EXPECT_EQ(upload.check("cksm_v2"), nullptr);
}

}  // namespace
}  // namespace trakelle
