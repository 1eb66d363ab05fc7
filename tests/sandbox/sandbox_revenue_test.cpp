/*
 * Checks that the answer to a receipt validation agrees with what the inspection found. A helper
 * builds the request and runs the inspector on it first, because the answer is made from an
 * inspected request. The test then compares both results with the expected outcome.
 */
#include <gtest/gtest.h>

#include "SandboxInspector.h"
#include "SandboxRevenue.h"
#include "platform/data/Json.h"

namespace trakelle {
namespace {

constexpr const char* kAppId = "1234567890";
constexpr const char* kDevKey = "sandboxDevKey42";

// The defaults describe a request in good order, so each case changes just the part it is about.
// The JSON content type is set to mark the body as JSON.
SandboxRequest receiptCheck(std::string body, std::string devKey = kDevKey, std::string transaction = "77") {
  SandboxRequest request;
  request.endpoint = SandboxEndpoint::ReceiptValidation;
  request.method = "POST";
  request.query = {{"app_id", kAppId}, {"dev_key", devKey}, {"tran_id", transaction}};
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  SandboxInspector::inspect(request, [](std::string_view appId) -> std::optional<std::string> {
    return appId == kAppId ? std::optional<std::string>(kDevKey) : std::nullopt;
  });
  return request;
}

// The service confirms a receipt check only when the key, the transaction and one line of
// Base64 are there; anything else is answered as an invalid receipt, without a transaction.
TEST(SandboxRevenueTest, ReceiptChecksAreConfirmedOnlyWhenWhole) {
  struct Case {
    const char* what;
    SandboxRequest request;
    bool confirmed;
  };
  // In the raw literal the backslash and "n" are two characters, and the JSON parser turns them
  // into a real line break inside the receipt.
  const std::vector<Case> cases = {
      {"whole", receiptCheck(R"({"receipt-data":"cmVjZWlwdA=="})"), true},
      {"line breaks", receiptCheck(R"({"receipt-data":"cmVj\nZWlwdA=="})"), false},
      {"not Base64", receiptCheck(R"({"receipt-data":"re*ceipt"})"), false},
      {"no receipt", receiptCheck(R"({"data":"-1"})"), false},
      {"wrong key", receiptCheck(R"({"receipt-data":"cmVjZWlwdA=="})", "other"), false},
      {"no transaction", receiptCheck(R"({"receipt-data":"cmVjZWlwdA=="})", kDevKey, ""), false},
  };
  for (const auto& c : cases) {
    const auto answer = SandboxRevenue::answer(c.request);
    ASSERT_TRUE(answer) << c.what;
    // The status is 200 for refused receipts too, so only the body tells the outcome.
    EXPECT_EQ(answer->status, 200) << c.what;
    const auto body = parseJson(answer->body);
    ASSERT_TRUE(body) << c.what;
    // The presence of transaction_id is the sign of confirmation; its value is not compared.
    EXPECT_EQ(body.value()->find("transaction_id") != nullptr, c.confirmed) << c.what;
    EXPECT_EQ(c.request.allChecksPassed(), c.confirmed) << c.what;
  }
}

}  // namespace
}  // namespace trakelle
