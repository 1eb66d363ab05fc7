#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "SandboxPrivacy.h"
#include "SandboxScript.h"
#include "platform/data/Json.h"

namespace trakelle {
namespace {

// Built with the TCF v2 core-segment encoding: CMP 300 version 2, policy 4, EN, DE.
constexpr const char* kTCString = "CPXegUAPXegUAEsACBENCWEgAPLAAELAAAYgAGMEQAIAIAA";
constexpr const char* kAppId = "1234567890";
constexpr const char* kDevKey = "dev-key-of-the-app";

// A stand-alone key lookup for the signature check, where an empty optional means that the app is
// unknown.
std::optional<std::string> knownApps(std::string_view appId) {
  if (appId == kAppId) return std::string(kDevKey);
  return std::nullopt;
}

// Fills decodedBody directly and leaves the raw body, path and query empty, so the function under
// test must find what it needs in the decoded values or the headers.
SandboxRequest withBody(SandboxEndpoint endpoint, Value::Dictionary body) {
  SandboxRequest request;
  request.endpoint = endpoint;
  request.method = "POST";
  request.decodedBody = Value(std::move(body));
  return request;
}

TEST(SandboxPrivacyTest, TCStringCoreDecodesOnlyForVersionTwo) {
  const auto core = SandboxPrivacy::decodeTCString(std::string(kTCString) + ".YAAAAAAAAAA");
  ASSERT_TRUE(core);
  EXPECT_EQ(core->version, 2);
  EXPECT_EQ(core->cmpId, 300);
  EXPECT_EQ(core->cmpVersion, 2);
  EXPECT_EQ(core->policyVersion, 4);
  EXPECT_EQ(core->consentLanguage, "EN");
  EXPECT_EQ(core->publisherCountry, "DE");
  // Bits 152 to 175 of the core segment, one a purpose.
  EXPECT_EQ(core->purposeConsents, (std::vector<int>{1, 2, 3, 4, 7, 9, 10}));

  std::string versionOne = kTCString;
  versionOne[0] = 'B';  // 000001: version 1
  for (const std::string& bad :
       {std::string(), std::string("not a TC string"), versionOne, std::string(kTCString).substr(0, 24),
        std::string("CPXegUAPXeg+AEsACBENCWEgAPLAAELAAAYgAGMEQAIAIAA")}) {
    EXPECT_FALSE(SandboxPrivacy::decodeTCString(bad)) << bad.substr(0, 40);
  }
}

TEST(SandboxPrivacyTest, FragmentsThatDisagreeWithTheirRulesFail) {
  const Value::Dictionary tcf{
      {"cmp_sdk_id", 300}, {"cmp_sdk_version", 2}, {"policy_version", 4}, {"gdpr_applies", 1}, {"tcstring", kTCString}};
  auto with = [&](std::string_view key, Value value) {
    Value::Dictionary changed = tcf;
    changed[std::string(key)] = std::move(value);
    return Value(Value::Dictionary{{"tcf", std::move(changed)}});
  };
  struct Case {
    const char* name;
    const char* key;
    Value value;
    bool passes;
    bool noted = false;
  };
  std::string dottedLower45;  // what 45 capital dotted I become
  for (int i = 0; i < 45; ++i) dottedLower45 += "i\u0307";
  const Case cases[] = {
      {"as the platform wrote it", "consent_data", Value(Value::Dictionary{{"tcf", tcf}}), true},
      {"no TCF values stored", "consent_data", with("tcstring", Value("")), true},
      // The consent platform's own mistakes travel as stored: noted, not failed.
      {"another CMP than the TC string's", "consent_data", with("cmp_sdk_id", Value(301)), true, true},
      {"another policy than the TC string's", "consent_data", with("policy_version", Value(5)), true, true},
      {"a malformed TC string", "consent_data", with("tcstring", Value("CPXegUAPXeg")), true, true},
      {"a version 1 TC string", "consent_data", with("tcstring", Value("BOEFEAyOEFEAyAHABDENAI4AAAB9vABAASA")), true,
       true},
      // What only the client can have done still fails.
      {"a TC string though the GDPR does not apply", "consent_data", with("gdpr_applies", Value(0)), false},
      {"a TC string with text no platform writes", "consent_data", with("tcstring", Value("garbage!")), false},
      {"a TC string with white space added", "consent_data", with("tcstring", Value(std::string(kTCString) + " ")),
       false},
      {"manual answers where the GDPR does not apply", "consent_data",
       Value(Value::Dictionary{{"manual", Value::Dictionary{{"gdpr_applies", false}, {"ad_user_data_enabled", true}}}}),
       false},
      {"lower-case partners", "sharing_filter", Value(Value::Array{Value("net_a"), Value("net_b")}), true},
      {"a capital letter", "sharing_filter", Value(Value::Array{Value("Net_a")}), false},
      // Names of any script, lower-cased as the client does it.
      {"partners of any script", "sharing_filter",
       Value(Value::Array{Value("caf\u00e9"), Value("\u7f51\u7edc"), Value("\u0939\u093F\u0928\u094D\u0926\u0940"),
                          Value("i\u0307stanbul"), Value("\u03C3\u03B1\u03C2")}),
       true},
      {"45 dotted capitals, lower-cased", "sharing_filter", Value(Value::Array{Value(dottedLower45)}), true},
      {"an accented capital", "sharing_filter", Value(Value::Array{Value("Caf\u00e9")}), false},
      {"46 letters", "sharing_filter", Value(Value::Array{Value(std::string(46, 'p'))}), false},
      {"a symbol", "sharing_filter", Value(Value::Array{Value("net\xF0\x9F\x98\x80")}), false},
      {"all beside a partner", "sharing_filter", Value(Value::Array{Value("all"), Value("net_b")}), false},
      {"partner within the limit", "partner_data", Value(Value::Dictionary{{"p", Value::Dictionary{{"k", "v"}}}}),
       true},
      {"partner over the limit", "partner_data",
       Value(Value::Dictionary{{"p", Value::Dictionary{{"k", std::string(1000, 'x')}}}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = withBody(SandboxEndpoint::InAppEvent, Value::Dictionary{{c.key, c.value}});
    SandboxPrivacy::inspectEventBody(request);
    ASSERT_EQ(request.checks.size(), 1u);
    EXPECT_EQ(request.checks[0].name, c.key);
    EXPECT_EQ(request.checks[0].passed, c.passes) << request.checks[0].detail;
    const bool noted = std::ranges::any_of(request.notes, [](const std::string& note) {
      return note.starts_with("consent_data: the consent platform's TC string");
    });
    EXPECT_EQ(noted, c.noted);
  }
}

// The date and the signature are separate arguments, so a test can send a signature made for
// another moment. Without a signature the header is left out altogether.
SandboxRequest reinstallRequest(std::int64_t now, const std::string& uid, std::optional<std::string> signature) {
  auto request = withBody(SandboxEndpoint::ReinstallDetection,
                          Value::Dictionary{{"app_id", std::string("id") + kAppId},
                                            {"trakelle_id", uid},
                                            {"current_date", now},
                                            {"attribution", Value::Dictionary{{"last_install_date", 0.0}}}});
  if (signature) request.headers.emplace_back("Signature", *signature);
  SandboxPrivacy::inspectReinstallDetection(request, knownApps);
  return request;
}

TEST(SandboxPrivacyTest, ReinstallAnswersFromTheFirstLaunchesItSaw) {
  const std::string uid = "1700000000000-1234567";
  const std::string good = SandboxPrivacy::reinstallSignature("1700000100", std::string("id") + kAppId, uid, kDevKey);
  SandboxScript script("{}");

  // An installation the service never heard of: no earlier date.
  auto unknown = reinstallRequest(1'700'000'100, uid, good);
  EXPECT_TRUE(unknown.passed("signature"));
  auto answer = script.take(unknown);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"attribution":{}})");

  // Once its first launch has been seen, that launch's time is the date.
  auto firstLaunch =
      withBody(SandboxEndpoint::FirstLaunch, Value::Dictionary{{"uid", uid}, {"timestamp", "1700000000.600000"}});
  firstLaunch.appId = kAppId;
  script.take(firstLaunch);
  answer = script.take(reinstallRequest(1'700'000'100, uid, good));
  EXPECT_EQ(answer.body, R"({"attribution":{"last_install_date":1700000001.0}})");

  // A request signed for another moment, or not at all, is refused.
  for (const auto& signature : {std::optional<std::string>(good), std::optional<std::string>()}) {
    auto forged = reinstallRequest(1'700'000'101, uid, signature);
    EXPECT_TRUE(forged.failed("signature"));
    const auto refused = script.take(forged);
    EXPECT_EQ(refused.status, 401);
    const auto parsed = parseJson(refused.body);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed.value()->getIf<Value::Dictionary>()->contains("errors"));
  }
}

TEST(SandboxPrivacyTest, TokenRegistrationNamesItsEnvironment) {
  struct Case {
    Value token;
    bool development;
    bool tokenPasses;
    const char* note;
  };
  // "0AFF" fails for its capitals and "abc" for its odd number of digits, since two hex digits
  // make a byte. A four-digit token passes, so no fixed length is demanded.
  for (const Case& c : {Case{Value("0aff"), true, true, "the push sandbox"},
                        Case{Value("0AFF"), false, false, "the production push service"},
                        Case{Value("abc"), false, false, "the production push service"}}) {
    auto request = withBody(SandboxEndpoint::UninstallRegistration,
                            Value::Dictionary{{"devicetoken", c.token}, {"useDevelopment", c.development}});
    SandboxPrivacy::inspectUninstallRegistration(request);
    EXPECT_EQ(request.passed("devicetoken"), c.tokenPasses);
    // The note about the environment follows useDevelopment and is written whether or not the
    // token passes.
    ASSERT_EQ(request.notes.size(), 1u);
    EXPECT_NE(request.notes[0].find(c.note), std::string::npos) << request.notes[0];
  }
}

}  // namespace
}  // namespace trakelle
