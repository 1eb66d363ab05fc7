#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SandboxTranscript.h"

namespace trakelle {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The target carries a dev_key on purpose: a test that keeps it also covers the query string, and
// the others overwrite it.
SandboxRequest aRequest() {
  SandboxRequest request;
  request.sequence = 7;
  request.endpoint = SandboxEndpoint::ReceiptValidation;
  request.method = "GET";
  request.host = "abc123-receipts.trakelle.com";
  request.target = "/validate-ios-receipt-server?app_id=1&dev_key=s3cret&sandbox=false";
  request.answerStatus = 200;
  return request;
}

TEST(SandboxTranscriptTest, DeveloperKeysNeverAppear) {
  auto request = aRequest();
  request.decodedBody = Value(
      Value::Dictionary{{"dev_key", "s3cret"}, {"nested", Value::Dictionary{{"devkey", "s3cret"}}}, {"uid", "u-1"}});
  request.checks.push_back({"dev_key", true, "the app's developer key"});
  const std::string block = SandboxTranscript::block(request);

  EXPECT_FALSE(contains(block, "s3cret")) << block;
  EXPECT_TRUE(contains(block,
                       "#7 receipt validation: GET https://abc123-receipts.trakelle.com/validate-ios-receipt-"
                       "server?app_id=1&dev_key=<developer key>&sandbox=false\n"))
      << block;
  EXPECT_TRUE(contains(block, "\"dev_key\": \"<developer key>\"")) << block;
  EXPECT_TRUE(contains(block, "\"devkey\": \"<developer key>\"")) << block;
  EXPECT_TRUE(contains(block, "\"uid\": \"u-1\"")) << block;
  EXPECT_TRUE(contains(block, "  [ok]     dev_key: the app's developer key\n")) << block;
}

TEST(SandboxTranscriptTest, WhatArrivedIsShownSafely) {
  auto request = aRequest();
  request.target = "/x";
  // An empty status is what a dropped connection leaves behind, and the transcript says so in
  // words. The held flag adds its remark to the same line.
  request.answerStatus.reset();
  request.answerHeld = true;
  request.checks.push_back({"app", false, "app \x1b[31mred is not known"});
  // A line feed stays a line break, with each line indented, while the escape character becomes
  // the visible text \x1b.
  request.body = "line one\nline \x1b[2J two";
  std::string block = SandboxTranscript::block(request);
  EXPECT_TRUE(contains(block, "  answer: connection dropped (held until released)\n")) << block;
  EXPECT_TRUE(contains(block, "  [FAILED] app: app \\x1b[31mred is not known\n")) << block;
  EXPECT_TRUE(contains(block, "    line one\n    line \\x1b[2J two\n")) << block;
  EXPECT_FALSE(contains(block, "\x1b")) << block;

  // The length is explicit because of the zero byte inside. The bytes are not valid UTF-8, so only
  // their count is printed.
  request.body = std::string("\xff\xfe\x00\x01", 4);
  block = SandboxTranscript::block(request);
  EXPECT_TRUE(contains(block, "  body: 4 bytes, not shown\n")) << block;
}

TEST(SandboxTranscriptTest, AKnownKeyIsHiddenWhateverShapeTheRequestHas) {
  const std::vector<std::string> keys = {"s3cret"};
  struct Case {
    std::string name;
    std::string target;
    std::optional<Value> decoded;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"top-level array", "/x", Value(Value::Array{Value("s3cret"), Value(Value::Dictionary{{"k", "s3cret"}})}), ""},
      {"number too big for JSON", "/x", std::nullopt, "123456789012345678901234567890 s3cret"},
      {"statistics body", "/stats", Value(Value::Dictionary{{"devkey", "s3cret"}, {"note", "key s3cret"}}), ""},
      {"percent-encoded query name", "/x?dev%5Fkey=s3cret&a=1", std::nullopt, ""},
      {"percent-encoded value", "/x?k=s%33cret", std::nullopt, ""},
      {"a letter percent-encoded", "/x?k=%733cret", std::nullopt, ""},
      {"lower-case hex, and in a body", "/x?k=s3cre%74", std::nullopt, "key=%73%33%63%72%65%74"},
      {"JSON escapes in a text body", "/x", std::nullopt, "{\"k\":\"\\u0073\\u0033cret\"}"},
      {"key cut by the text limit", "/x", std::nullopt, std::string(1997, 'a') + "s3cret"},
  };
  for (const Case& c : cases) {
    auto request = aRequest();
    request.target = c.target;
    request.decodedBody = c.decoded;
    request.body = c.body;
    const std::string block = SandboxTranscript::block(request, keys);
    EXPECT_FALSE(contains(block, "s3cret")) << c.name << "\n" << block;
    EXPECT_FALSE(contains(block, "s3c")) << c.name << "\n" << block;
    EXPECT_FALSE(contains(block, "cre")) << c.name << "\n" << block;
    if (c.name != "key cut by the text limit") {
      EXPECT_TRUE(contains(block, SandboxTranscript::kHiddenKey)) << c.name << "\n" << block;
    }
  }
  auto request = aRequest();
  request.target = "/x?dev%5Fkey=unknown-key";
  EXPECT_TRUE(contains(SandboxTranscript::block(request), "dev%5Fkey=<developer key>"));
}

TEST(SandboxTranscriptTest, ControlsAndBidirectionalMarksAreWrittenOut) {
  auto request = aRequest();
  request.target = "/x";
  // C1 control (CSI), right-to-left override, isolate, DEL, inside a JSON body and a text body.
  const std::string hostile =
      "a\xc2\x9b"
      "2Jb\xe2\x80\xae"
      "c\xe2\x81\xa6"
      "d\x7f";
  request.decodedBody = Value(Value::Dictionary{{"name", hostile}});
  std::string block = SandboxTranscript::block(request);
  EXPECT_TRUE(contains(block, "a\\u{009b}2Jb\\u{202e}c\\u{2066}d\\x7f")) << block;
  request.decodedBody.reset();
  request.body = hostile + " \xc3\xa9t\xc3\xa9";
  block = SandboxTranscript::block(request);
  EXPECT_TRUE(contains(block, "a\\u{009b}2Jb\\u{202e}c\\u{2066}d\\x7f \xc3\xa9t\xc3\xa9")) << block;
  for (const std::string raw : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\x7f"}) EXPECT_FALSE(contains(block, raw));
}

}  // namespace
}  // namespace trakelle
