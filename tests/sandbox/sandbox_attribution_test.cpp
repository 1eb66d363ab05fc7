#include <gtest/gtest.h>

#include "Sandbox.h"
#include "SandboxAttribution.h"
#include "SandboxClient.h"
#include "platform/data/Json.h"

namespace trakelle {
namespace {

constexpr const char* kApp = "1234567890";
constexpr const char* kKey = "dev-key-of-the-app";

class SandboxAttributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::Options options;
    options.apps = {{kApp, kKey}};
    sandbox_ = Sandbox::start(std::move(options));
    ASSERT_TRUE(sandbox_);
    client_ = std::make_unique<SandboxClient>(*sandbox_);
  }
  // Returns a copy of the newest record. It needs at least one recorded request, since back() on
  // an empty list is undefined.
  SandboxRequest last() const { return sandbox_->requests().back(); }

  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<SandboxClient> client_;
};

// Each signature is checked from the service's side: the right key passes, a wrong one
// fails, and the answer is the service's either way.
TEST_F(SandboxAttributionTest, SignaturesOfConversionDataDeferredLinksAndShortLinks) {
  const std::string gcd = "https://abc123-gcdsdk.trakelle.com/install_data/v5.0/id1234567890?device_id=UID-1";
  for (const auto& [key, passes] : {std::pair{kKey, true}, std::pair{"another-key", false}}) {
    const std::string sig = SandboxAttribution::conversionDataSignature("1700000000123", "UID-1", "id1234567890", key);
    const auto answer = client_->get(gcd, {"tk_request_epoch_ms: 1700000000123", "tk_sig: " + sig});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(last().passed("tk_sig"), passes);
  }
  EXPECT_NE(client_->get(gcd).body.find("Non-organic"), std::string::npos);
  EXPECT_TRUE(last().failed("tk_sig"));

  const std::string timestamp = "2026-03-01T10:00:00.000";
  const std::string ddlSig = SandboxAttribution::deferredDeepLinkSignature(timestamp, kKey);
  const auto ddl = client_->post(
      "https://abc123-dlsdk.trakelle.com/v1.0/ios/id1234567890?sdk_version=6.14&tk_sig=" + ddlSig,
      R"({"timestamp": ")" + timestamp + R"(", "request_id": "UID-1", "is_first": true})", "application/json");
  EXPECT_TRUE(last().passed("tk_sig")) << last().checks.size();
  const auto found = parseJson(ddl.body);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found.value()->find("found"), Value(true));

  const std::string uuid = "0F2B6D6A-1C1E-4B6B-9A55-0C7E3A4B5C6D";
  const std::string shortSig = SandboxAttribution::shortLinkSignature(kKey, uuid, "tmpl", "a b", "6.14.3");
  const auto expanded = client_->get("https://abc123-shortlink.trakelle.com/shortlink-sdk/v2/tmpl?id=a%20b",
                                     {"Tk-Signature: " + shortSig, "Tk-UUID: " + uuid, "Tk-Meta-Sdk-Ver: 6.14.3"});
  EXPECT_TRUE(last().passed("Tk-Signature"));
  EXPECT_NE(expanded.body.find("shortlink-tmpl-a b"), std::string::npos) << expanded.body;
}

TEST_F(SandboxAttributionTest, EmailClickTrackersRedirectWhereTheLinkSays) {
  // libcurl does not follow redirects unless told to, so the 302 itself is what the test sees.
  const auto hop = client_->get("https://click.esp-mail.test/c?to=https%3A%2F%2Fgame.example.com%2Foffer");
  EXPECT_EQ(hop.status, 302);
  EXPECT_NE(hop.headers.find("https://game.example.com/offer"), std::string::npos) << hop.headers;
  EXPECT_EQ(last().endpoint, SandboxEndpoint::EmailClick);
  // Without a "to" parameter there is nowhere to redirect, and the answer is a plain 200.
  EXPECT_EQ(client_->get("https://click.esp-mail.test/c").status, 200);
}

}  // namespace
}  // namespace trakelle
