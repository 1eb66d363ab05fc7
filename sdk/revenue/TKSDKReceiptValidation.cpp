/*
 * Reports a purchase along two independent paths. After the checks on the client state, the
 * purchase's ids, the store receipt and the JSON form, the purchase event waits for the identifier
 * answer and then goes through the request pipeline, while the receipt check is posted directly
 * through the HTTP client. Only the receipt check's outcome and the early refusals reach the app's
 * callbacks; the event's own result is not reported. The callbacks are queued on the main queue,
 * so they don't run inside the call that reports them.
 */
#include "revenue/TKSDKReceiptValidation.h"

#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogConsoleClient.h"
#include "platform/base/Platform.h"
#include "platform/data/Json.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URL.h"
#include "platform/time/Clock.h"
#include "privacy/TKSDKiAdClient.h"
#include "common/TKSDKEventOptions.h"
#include "request/TKSDKRouter.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"
#include "transport/TKSDKHTTPClientProtocol.h"

namespace trakelle {

namespace {

// The equals sign is part of the search text, so a match ends exactly where the key's value
// begins.
constexpr std::string_view kDevKeyQueryName = "dev_key=";
// How logRequestContent labels a receipt check.
constexpr std::uint64_t kReceiptCheckLogKind = 16;

// Missing and empty count as the same, so callers may dereference the optional once this returns
// false.
bool isEmptyText(const std::optional<std::string>& text) { return !text || text->empty(); }

TKSDKError refusal(std::string_view message) {
  return TKSDKError::errorWithDomain(TKSDKError::kPurchaseValidationDomain, std::string(message));
}

// Each callback runs once at most, on the main queue, where the app expects its UI work.
void reportFailure(const TKSDKReceiptValidation::Failure& failure, std::optional<TKSDKError> error,
                   std::optional<Value> answer) {
  // Calling an empty std::function would throw, so a caller who gave no callback is left out here.
  if (!failure) return;
  DispatchQueue::main()->async(
      [failure, error = std::move(error), answer = std::move(answer)] { failure(error, answer); });
}

// Gives 0 when the status is missing or is not an integer; receiptAnswered() reads 0 as no HTTP
// status at all.
std::int64_t statusOf(const Value::Dictionary& info) {
  const auto it = info.find(TKSDKHTTPResponseInfo::kStatusCode);
  return it == info.end() ? 0 : it->second.asInt64().value_or(0);
}

// An HTTP error is no validation answer, whatever its body says; the app gets the status and
// the body to tell why.
TKSDKError statusError(std::int64_t status, const Value::Dictionary& info, const std::optional<TKSDKError>& cause) {
  // The status is both the error code and part of the details: a 404 with the body "gone" gives
  // {"statusCode": 404, "body": "gone"}. An error that came with the response is passed on as the
  // cause.
  Value::Dictionary details{{"statusCode", status}};
  if (const auto it = info.find(TKSDKHTTPResponseInfo::kDataString); it != info.end()) details["body"] = it->second;
  return TKSDKError::errorWithDomain(TKSDKError::kPurchaseValidationDomain, status, Value(std::move(details)),
                                     formatString(TKSDKError::Message::StatusCodeFailure, status),
                                     cause ? std::make_shared<const TKSDKError>(*cause) : nullptr);
}

// The status is judged before the content, so a 500 whose body holds a "transaction_id" still
// counts as a failure.
void receiptAnswered(const TKSDKReceiptValidation::Success& success, const TKSDKReceiptValidation::Failure& failure,
                     std::optional<Value::Dictionary> answer, Value::Dictionary info, std::optional<TKSDKError> error) {
  // The body travels as its own entries; the raw bytes would only repeat them.
  Value::Dictionary shown = info;
  // Erased from a copy, because the status and the body text are still read from info below.
  shown.erase(std::string(TKSDKHTTPResponseInfo::kData));
  tklog("\n[Validate] Dictionary:%@\n[Validate] Response Info:%@\n[Validate] Error: %@", answer, shown, error);

  std::optional<Value> answerValue;
  if (answer) answerValue.emplace(std::move(*answer));
  const std::int64_t status = statusOf(info);
  // 200 to 299 pass, and so does 0, which leaves a request that got no status to be reported with
  // its own error below; 304 and 500 stop here.
  if (status != 0 && (status < 200 || status > 299)) {
    reportFailure(failure, statusError(status, info, error), std::move(answerValue));
    return;
  }
  // A successful status is not enough: an answer without "transaction_id" goes to the failure
  // callback together with the answer, and the error may then be empty.
  const bool validated = !error && answerValue && answerValue->find("transaction_id") != nullptr;
  if (validated && success) {
    DispatchQueue::main()->async([success, answerValue = std::move(*answerValue)] { success(answerValue); });
    return;
  }
  reportFailure(failure, std::move(error), std::move(answerValue));
}

}  // namespace

// For example, "a&b=c" becomes "a%26b%3Dc" and stays one value.
std::string TKSDKReceiptValidation::queryValue(std::string_view text) {
  return URL::addingPercentEncoding(text, URLAllowedCharacters::unreserved);
}

std::string TKSDKReceiptValidation::maskedURL(std::string_view url) {
  std::string out(url);
  for (std::size_t at = out.find(kDevKeyQueryName); at != std::string::npos; at = out.find(kDevKeyQueryName, at + 1)) {
    // Only a whole query key counts: "?dev_key=" and "&dev_key=" match, while "my_dev_key=" is
    // passed over.
    if (at == 0 || (out[at - 1] != '?' && out[at - 1] != '&')) continue;
    const std::size_t start = at + kDevKeyQueryName.size();
    // The value ends at the next "&" or, when the key comes last, at the end of the text; min()
    // turns npos into that end.
    const std::size_t end = std::min(out.find('&', start), out.size());
    out.replace(
        start, end - start,
        TKSDKLogConsoleClient::hiddenStringWithExceptionalString(std::string_view(out).substr(start, end - start)));
  }
  return out;
}

void TKSDKReceiptValidation::validateAndLogInAppPurchase(const TKSDKPurchaseContext& client, Purchase purchase,
                                                         Success success, Failure failure) {
  const auto& config = client;
  if (config.isStopped) {
    reportFailure(failure, refusal(kStoppedMessage), std::nullopt);
    return;
  }
  // Both ids are dereferenced without a check when the body is built, so this test must stay ahead
  // of that.
  if (isEmptyText(purchase.productIdentifier) || isEmptyText(purchase.transactionId)) {
    reportFailure(failure, refusal(kMissingIdsMessage), std::nullopt);
    return;
  }
  Value::Dictionary receipt = client.receipt->getStoreReceipt();
  const auto receiptData = receipt.find("data");
  // With no receipt, "data" holds the text "-1" instead of a dictionary, so testing for the key
  // alone would not be enough.
  if (receiptData == receipt.end() || !receiptData->second.isDictionary()) {
    reportFailure(failure, refusal(kNoReceiptMessage), std::nullopt);
    return;
  }
  // A copy, because the whole receipt is moved into the event body below while the receipt check
  // posts just this inner part.
  const Value::Dictionary receiptBody = *receiptData->second.getIf<Value::Dictionary>();

  const std::string price = purchase.price.value_or("");
  // Sent as the text "true" or "false", not as a JSON boolean.
  const std::string sandbox = config.useReceiptValidationSandbox ? "true" : "false";
  const auto pipeline = client.pipeline.lock();
  if (!pipeline) return;
  // Shared, because the identifier handler may need the body after this function has returned.
  auto body = std::make_shared<Value::Dictionary>(pipeline->buildCommonBody(false, Platform::clock()->now()));
  (*body)["event"] = std::string(kEventName);
  (*body)["eventName"] = std::string(kEventName);
  (*body)["is_sandbox"] = sandbox;
  (*body)["price"] = price;
  (*body)["currency"] = purchase.currency.value_or("");
  (*body)["apple_tran_id"] = *purchase.transactionId;
  (*body)["product_identifier"] = *purchase.productIdentifier;
  (*body)["receipt_data"] = std::move(receipt);
  if (!isEmptyValue(purchase.additionalParameters)) {
    if (purchase.additionalParameters->isDictionary()) {
      (*body)["extra_prms"] = *purchase.additionalParameters;
    } else {
      tklog("[Validate] additional parameters are not a dictionary: ignored");
    }
  }
  // A body JSON cannot carry would reach the service as an unreadable payload, and the
  // receipt check would go out for a purchase the service never sees.
  if (!isValidJSONObject(Value(*body))) {
    reportFailure(failure, refusal(kNotJSONMessage), std::nullopt);
    return;
  }

  // Asked only after every refusal above, so a purchase that is turned down doesn't reach the
  // conversion value logic. A result of 0 or less is left out of the event.
  const std::int64_t conversionValue =
      client.skan->willUpdateConversionValue(std::string(kEventName), Value(Value::Dictionary{{"tk_revenue", price}}));
  if (conversionValue > 0) (*body)["sk_upcv"] = conversionValue;

  const auto router = config.route;
  std::string eventURL =
      router->inAppReceiptValidationURL(contract::kServerAPIVersion, config.appleAppID, contract::kSDKVersion);
  // The handler moves the URL and the body into the request, so it can serve one call only.
  client.iAdClient->requestIDWithCompletionHandler(
      [weakPipeline = client.pipeline, body, eventURL = std::move(eventURL)](const TKSDKIdentifierAnswer& answer,
                                                                             bool) mutable {
        auto pipeline = weakPipeline.lock();
        if (!pipeline) return;
        if (answer.outcome) {
          tklog("%@", *answer.outcome);
          (*body)["load_framework_result"] = *answer.outcome;
        }
        (*body)["advertiserId"] = answer.identifier;
        (*body)["advertiserIdEnabled"] = answer.enabled;
        // The status that stands for systems before iOS 14 is not sent; the key is simply absent.
        if (answer.status != TKSDKiAdClient::kStatusBeforeIOS14) (*body)["att_status"] = answer.status;
        pipeline->executeRequest(std::move(eventURL), TKSDKEventOptionInAppEvent | TKSDKEventOptionValidatedPurchase,
                                 std::move(body), nullptr);
      });

  // The receipt check goes out now, whatever becomes of the event.
  const bool modified =
      TrakelleUtils::isJailbrokenWithSkipAdvancedJailbreakValidation(config.skipAdvancedJailbreakValidation);
  std::string url = router->receiptValidationURL(config.appleAppID, client.uid(), config.devKey,
                                                 config.useReceiptValidationSandbox, *purchase.transactionId, modified);
  // The identifier is optional, and the parameter is added only when there is a value. It goes
  // through queryValue() so that its characters can't alter the query.
  if (config.advertisingIdentifier && !config.advertisingIdentifier->empty()) {
    url += "&advertisingId=" + queryValue(*config.advertisingIdentifier);
  }
  // Only the logged text is masked; the request below is built from the unmasked URL.
  TrakelleUtils::logRequestContent(kReceiptCheckLogKind, maskedURL(url), tksdk_stringify(Value(receiptBody)));
  auto parsed = URL::parse(url);
  if (!parsed) {
    reportFailure(failure,
                  TKSDKError::errorWithDomain(TKSDKError::kPurchaseValidationDomain,
                                              "validateInAppPurchase couldn't build the receipt validation URL"),
                  std::nullopt);
    return;
  }
  client.httpClient->requestWithURL(
      [url = std::move(*parsed)] { return std::optional<URL>(url); }, nullptr, "POST", receiptBody, 0, true, true,
      [success = std::move(success), failure = std::move(failure)](
          std::optional<Value::Dictionary> answer, Value::Dictionary info, std::optional<TKSDKError> error) {
        receiptAnswered(success, failure, std::move(answer), std::move(info), std::move(error));
      });
}

}  // namespace trakelle
