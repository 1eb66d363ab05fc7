#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "request/TKSDKError.h"

namespace trakelle {
namespace {

TEST(ErrorTest, UserInfoGathersGivenEntriesMessageAndUnderlyingError) {
  auto transport = std::make_shared<const TKSDKError>(
      TKSDKError::errorWithDomain("NSURLErrorDomain", -1004, std::nullopt, "Could not connect", nullptr));
  const TKSDKError error =
      TKSDKError::errorWithDomain(TKSDKError::kNetworkDomain, TKSDKError::Code::NetworkFailure,
                                  Value(Value::Dictionary{{"TKSDKErrorFailingURLStringKey", "https://x"}}),
                                  std::string(TKSDKError::Message::NetworkFailure), transport);

  EXPECT_EQ(error.domain(), "com.trakelle.sdk.network");
  EXPECT_EQ(error.code(), 40);
  EXPECT_EQ(error.localizedDescription(), "Network failure");
  EXPECT_EQ(error.underlyingError(), transport);
  ASSERT_TRUE(error.userInfo());
  EXPECT_EQ(*error.userInfo(), Value(Value::Dictionary{
                                   {"TKSDKErrorFailingURLStringKey", "https://x"},
                                   {"NSLocalizedDescription", "Network failure"},
                                   {"NSUnderlyingError", transport->description()},
                               }));
}

TEST(ErrorTest, NoUserInfoWhenNothingWasGiven) {
  struct Case {
    const char* name;
    TKSDKError error;
  };
  const Case cases[] = {
      {"no message", TKSDKError::errorWithDomain(TKSDKError::kGCDDomain, std::nullopt)},
      {"empty dictionary",
       TKSDKError::errorWithDomain(TKSDKError::kGCDDomain, 5, Value(Value::Dictionary{}), std::nullopt, nullptr)},
      {"not a dictionary",
       TKSDKError::errorWithDomain(TKSDKError::kGCDDomain, 5, Value("text"), std::nullopt, nullptr)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.error.userInfo()) << c.name;
    EXPECT_FALSE(c.error.localizedDescription()) << c.name;
  }
}

TEST(ErrorTest, ShortFormsUseCodeZero) {
  const auto withMessage = TKSDKError::errorWithDomain(TKSDKError::kPurchaseValidationDomain, "bad receipt");
  EXPECT_EQ(withMessage.code(), 0);
  EXPECT_EQ(withMessage.localizedDescription(), "bad receipt");
  EXPECT_EQ(withMessage.underlyingError(), nullptr);

  auto cause = std::make_shared<const TKSDKError>(TKSDKError::Unexpected());
  const auto withCause = TKSDKError::errorWithDomain(TKSDKError::kDeepLinkDomain, std::nullopt, cause);
  EXPECT_EQ(withCause.code(), 0);
  // A cause alone is enough to create user info, but it doesn't lend its own message to the outer
  // error.
  ASSERT_TRUE(withCause.userInfo());
  EXPECT_TRUE(withCause.userInfo()->find("NSUnderlyingError"));
  EXPECT_FALSE(withCause.localizedDescription());
}

TEST(ErrorTest, UnexpectedAndDescription) {
  const TKSDKError unexpected = TKSDKError::Unexpected();
  EXPECT_EQ(unexpected.domain(), "com.trakelle.sdk.unexpected");
  EXPECT_EQ(unexpected.code(), 100);
  // The user info is printed as JSON after the domain, code and quoted message.
  EXPECT_EQ(unexpected.description(),
            "Error Domain=com.trakelle.sdk.unexpected Code=100 \"Unexpected error\" "
            "UserInfo={\"NSLocalizedDescription\":\"Unexpected error\"}");
  // Two separately built errors are equal, so equality goes by content and not by identity.
  EXPECT_EQ(unexpected, TKSDKError::Unexpected());
  // Domain and message match here, but the short form has code 0 and the unexpected error has 100.
  EXPECT_FALSE(unexpected == TKSDKError::errorWithDomain(TKSDKError::kUnexpectedDomain, "Unexpected error"));
}

}  // namespace
}  // namespace trakelle
