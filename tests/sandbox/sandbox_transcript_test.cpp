#include <gtest/gtest.h>

#include <string>

#include "SandboxTranscript.h"

namespace trakelle {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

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
  request.decodedBody = Value(Value::Dictionary{
      {"dev_key", "s3cret"}, {"nested", Value::Dictionary{{"devkey", "s3cret"}}}, {"uid", "u-1"}});
  request.checks.push_back({"dev_key", true, "the app's developer key"});
  const std::string block = SandboxTranscript::block(request);

  EXPECT_FALSE(contains(block, "s3cret")) << block;
  EXPECT_TRUE(contains(block, "#7 receipt validation: GET https://abc123-receipts.trakelle.com/validate-ios-receipt-"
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
  request.answerStatus.reset();
  request.answerHeld = true;
  request.checks.push_back({"app", false, "app \x1b[31mred is not known"});
  request.body = "line one\nline \x1b[2J two";
  std::string block = SandboxTranscript::block(request);
  EXPECT_TRUE(contains(block, "  answer: connection dropped (held until released)\n")) << block;
  EXPECT_TRUE(contains(block, "  [FAILED] app: app \\x1b[31mred is not known\n")) << block;
  EXPECT_TRUE(contains(block, "    line one\n    line \\x1b[2J two\n")) << block;
  EXPECT_FALSE(contains(block, "\x1b")) << block;

  request.body = std::string("\xff\xfe\x00\x01", 4);
  block = SandboxTranscript::block(request);
  EXPECT_TRUE(contains(block, "  body: 4 bytes, not shown\n")) << block;
}

}  // namespace
}  // namespace trakelle
