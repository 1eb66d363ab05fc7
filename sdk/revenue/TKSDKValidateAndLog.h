#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "revenue/TKSDKPurchaseContext.h"
#include "trakelle/TKSDKValidateAndLogResult.h"
#include "trakelle/TrakellePurchaseDetails.h"

namespace trakelle {

// A purchase reported in one request that the service validates and logs; its answer
// reaches the app as a TKSDKValidateAndLogResult, on the serial queue.
class TKSDKValidateAndLog {
 public:
  using Completion = std::function<void(const TKSDKValidateAndLogResult& result)>;

  static constexpr std::string_view kStoppedMessage = "`isStopped` enabled. Event hasn't been sent";
  static constexpr std::string_view kMissingFieldsMessage =
      "validateInAppPurchase cannot contain `productIdentifier` or `transactionId` or `currency` or `price` as nil";
  static constexpr std::string_view kNotJSONMessage =
      "validateInAppPurchase values must be UTF-8 text and JSON values. Event hasn't been sent";

  // Serial queue.
  static void validateAndLogInAppPurchase(const TKSDKPurchaseContext& client, const TrakellePurchaseDetails& details,
                                          const std::optional<Value>& extraEventValues, Completion completion);

  // What the pipeline's answer ({"statusCode", "result"} and an error) means for the app.
  // Only a top-level "result" that is the boolean true confirms a purchase.
  static TKSDKValidateAndLogResult resultFromResponse(const std::optional<Value>& response,
                                                      const std::optional<TKSDKError>& error);
};

}  // namespace trakelle
