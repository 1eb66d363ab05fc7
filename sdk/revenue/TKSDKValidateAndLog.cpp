/*
 * Sends a purchase as one request through the pipeline and turns the answer into a result for the
 * app. A stopped client, a missing field or a body that JSON can't carry ends in a refusal passed
 * to the completion before the call returns. Otherwise the body is built at once, waits for the
 * identifier answer, gets its device data and is then executed. The pipeline's response goes
 * through resultFromResponse(), which decides between confirmed, not confirmed and failed.
 */
#include "revenue/TKSDKValidateAndLog.h"

#include "device/TKSDKDevice.h"
#include "diagnostics/TKSDKLog.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/data/Json.h"
#include "privacy/TKSDKiAdClient.h"
#include "common/TKSDKEventOptions.h"
#include "request/TKSDKRouter.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleDictionary.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

bool isEmptyText(const std::optional<std::string>& text) { return !text || text->empty(); }

// Keeps a missing text missing instead of turning it into an empty one.
std::optional<Value> text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return Value(*value);
}

// A refusal has the not-confirmed status and carries an error, which tells it apart from a service
// answer that didn't confirm: that one carries error data and no error.
TKSDKValidateAndLogResult refused(std::string_view message) {
  return TKSDKValidateAndLogResult(
      TKSDKValidateAndLogResult::kStatusNotConfirmed, std::nullopt, std::nullopt,
      TKSDKError::errorWithDomain(TKSDKError::kPurchaseValidationDomain, std::string(message)));
}

}  // namespace

// Status 200 without an error means the service has spoken, and the purchase is confirmed or not.
// Anything else is a failure, even a 200 that comes with an error.
TKSDKValidateAndLogResult TKSDKValidateAndLog::resultFromResponse(const std::optional<Value>& response,
                                                                  const std::optional<TKSDKError>& error) {
  std::int64_t statusCode = -1;  // no status known
  if (const Value* status = response ? response->find("statusCode") : nullptr) {
    statusCode = status->asInt64().value_or(-1);
  }
  if (response && statusCode == 200 && !error) {
    const Value* answer = response->find("result");
    const Value* confirmed = answer ? answer->find("result") : nullptr;
    // {"statusCode": 200, "result": {"result": true}} confirms; the text "true", the number 1 or a
    // missing inner "result" does not, and the response is then handed over as error data.
    // isBool() has to come first, since the pointer is dereferenced.
    if (confirmed && confirmed->isBool() && *confirmed->getIf<bool>()) {
      return TKSDKValidateAndLogResult(TKSDKValidateAndLogResult::kStatusConfirmed, response, std::nullopt,
                                       std::nullopt);
    }
    return TKSDKValidateAndLogResult(TKSDKValidateAndLogResult::kStatusNotConfirmed, std::nullopt, response,
                                     std::nullopt);
  }
  // The new error keeps the details of the original one but takes the response's status as its
  // code, or -1 when there was none.
  std::optional<Value> userInfo;
  if (error) userInfo = error->userInfo();
  return TKSDKValidateAndLogResult(TKSDKValidateAndLogResult::kStatusFailed, std::nullopt, std::nullopt,
                                   TKSDKError::errorWithDomain(TKSDKError::kPurchaseValidationDomain, statusCode,
                                                               std::move(userInfo), std::nullopt, nullptr));
}

void TKSDKValidateAndLog::validateAndLogInAppPurchase(const TKSDKPurchaseContext& client,
                                                      const TrakellePurchaseDetails& details,
                                                      const std::optional<Value>& extraEventValues,
                                                      Completion completion) {
  // Holds the completion by reference and serves the early refusals only; the completion is moved
  // into the request handler further down, so finish must not be used after that.
  const auto finish = [&completion](const TKSDKValidateAndLogResult& result) {
    if (completion) completion(result);
  };
  const auto& config = client;
  if (config.isStopped) {
    finish(refused(kStoppedMessage));
    return;
  }
  // All four fields are required here, and an empty text counts as missing.
  if (isEmptyText(details.productId) || isEmptyText(details.transactionId) || isEmptyText(details.currency) ||
      isEmptyText(details.price)) {
    finish(refused(kMissingFieldsMessage));
    return;
  }

  // There may be no main bundle; the two bundle entries then get no value.
  const auto bundle = Platform::mainBundle();
  TrakelleDictionary body;
  body.setParameter(Value(TrakelleUtils::qualifiedAppleAppId(config.appleAppID)), "app_id");
  body.setParameter(text(config.customerUserID), "cuid");
  body.setParameter(Value(config.useReceiptValidationSandbox ? "sandbox" : "production"), "environment");
  body.setParameter(bundle ? text(bundle->bundleIdentifier()) : std::nullopt, "bundle_identifier");
  body.setParameter(bundle ? bundle->objectForInfoDictionaryKey("CFBundleVersion") : std::nullopt, "app_version_name");
  // Always a dictionary: custom data that is missing or of another kind is sent as {}.
  body.setParameter(
      config.customData && config.customData->isDictionary() ? *config.customData : Value(Value::Dictionary{}),
      "custom_data");
  body.setParameter(text(details.price), "revenue");
  body.setParameter(text(details.currency), "currency");
  body.setParameter(text(details.transactionId), "transaction_id");
  body.setParameter(text(details.productId), "product_id");
  body.setParameter(Value(client.uid()), "uid");
  body.setParameter(Value(config.devKey), "dev_key");
  if (!isEmptyValue(extraEventValues)) body.setParameter(extraEventValues, "extra_event_values");

  // Collected now but kept apart from the body, because the tracking status and the advertising
  // identifier are known only in the handler below.
  TrakelleDictionary deviceData;
  deviceData.setParameter(text(TKSDKDevice::identifierForVendor()), "idfv");
  deviceData.setParameter(Value(client.uid()), "uid");
  deviceData.setParameter(Value(client.originalUID()), "trakelle_id");
  deviceData.setParameter(Value(std::string(contract::kSDKVersion)), "sdk_version");
  deviceData.setParameter(Value(TKSDKDevice::systemVersion()), "os_version");
  // Checked before the identifier is requested, so an unusable body is refused straight away and
  // nothing waits for it.
  if (!isValidJSONObject(Value(body.dict()))) {
    finish(refused(kNotJSONMessage));
    return;
  }

  // The body is handed over only once "device_data" is whole: the pipeline caches and sends
  // it from other threads, so it must not change after that. While the client waits for the
  // tracking decision, the purchase waits with it.
  auto shared = std::make_shared<Value::Dictionary>(std::move(body).dict());
  std::string url = config.route->inAppReceiptValidationV2URL(config.appleAppID);
  // The handler owns everything it needs and holds the pipeline weakly, since it may run long
  // after this call. It moves its captures out, so it can serve one call only.
  client.iAdClient->requestIDWithCompletionHandler(
      [weakPipeline = client.pipeline, shared, url = std::move(url), deviceData = std::move(deviceData).dict(),
       completion = std::move(completion)](const TKSDKIdentifierAnswer& answer, bool) mutable {
        auto pipeline = weakPipeline.lock();
        if (!pipeline) return;
        deviceData["att"] = answer.status;
        deviceData["idfa"] = answer.identifier;
        (*shared)["device_data"] = std::move(deviceData);
        pipeline->executeRequest(std::move(url), TKSDKEventOptionInAppEvent | TKSDKEventOptionValidateAndLog,
                                 std::move(shared),
                                 [completion = std::move(completion)](const std::optional<Value>& response,
                                                                      const std::optional<TKSDKError>& error) {
                                   tklog("\n[Validate] Dictionary:%@\n[Validate] Error: %@", response, error);
                                   if (completion) completion(resultFromResponse(response, error));
                                 });
      });
}

}  // namespace trakelle
