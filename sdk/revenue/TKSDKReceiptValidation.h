#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/Value.h"
#include "revenue/TKSDKPurchaseContext.h"
#include "request/TKSDKError.h"

namespace trakelle {

// A purchase reported with its store receipt: a purchase event through the request
// pipeline, and beside it a receipt check whose answer reaches the app through a success
// and a failure callback (both on the main queue, at most one of them, once).
class TKSDKReceiptValidation {
 public:
  using Success = std::function<void(const Value& answer)>;
  using Failure = std::function<void(const std::optional<TKSDKError>& error, const std::optional<Value>& answer)>;

  struct Purchase {
    std::optional<std::string> productIdentifier;
    std::optional<std::string> price;
    std::optional<std::string> currency;
    std::optional<std::string> transactionId;
    std::optional<Value> additionalParameters;
  };

  static constexpr std::string_view kEventName = "tk_purchase";
  static constexpr std::string_view kStoppedMessage = "`isStopped` enabled. Event hasn't been sent";
  static constexpr std::string_view kMissingIdsMessage =
      "validateInAppPurchase cannot contain `productIdentifier` or `transactionId` as nil";
  static constexpr std::string_view kNoReceiptMessage =
      "validateInAppPurchase couldn't get store receipt. Event has'n been sent";
  static constexpr std::string_view kNotJSONMessage =
      "validateInAppPurchase values must be UTF-8 text and JSON values. Event hasn't been sent";

  // Serial queue.
  static void validateAndLogInAppPurchase(const TKSDKPurchaseContext& client, Purchase purchase, Success success,
                                          Failure failure);

  // Every value of the query that carries the developer key replaced by a mask, so the key
  // never reaches a log line while the service still gets it.
  static std::string maskedURL(std::string_view url);
  // Percent-encodes all but the unreserved characters, so a value cannot add query keys.
  static std::string queryValue(std::string_view text);
};

}  // namespace trakelle
