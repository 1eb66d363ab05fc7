/*
 * Gets the install's attribution result to the app, from stored data while that is fresh enough
 * and otherwise through a signed GET request. getConversionData makes that choice; the response
 * reaches answered, which has outcomeOfAnswer turn it into data or an error, then delivers and
 * stores the data or delivers the error alone. Both deliveries look up the delegate again and call
 * it on the main queue. The client is held weakly, so the steps that need it lock it afresh and
 * stop quietly once it is gone.
 */
#include "attribution/TKSDKConversionData.h"

#include <cmath>

#include "attribution/TKSDKDelegateCalls.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKPerformance.h"
#include "facade/api/TKSDKAttributionClient.h"
#include "platform/base/Platform.h"
#include "platform/time/Clock.h"
#include "request/TKSDKRouter.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "transport/TKSDKHTTPClientProtocol.h"

namespace trakelle {

namespace {

constexpr const char* kSuccessSelector = "onConversionDataSuccess:";
constexpr const char* kFailSelector = "onConversionDataFail:";

}  // namespace

TKSDKConversionData::TKSDKConversionData(std::weak_ptr<TKSDKAttributionClient> state) : state_(std::move(state)) {}

std::string TKSDKConversionData::signature(std::int64_t requestMillis, std::string_view uid,
                                           std::string_view appleAppID, std::string_view devKey) {
  const std::string millis = std::to_string(requestMillis);
  const std::string appId = "id" + std::string(appleAppID);
  return TrakelleUtils::hmacSHA256(TrakelleUtils::signatureJoin({millis, uid, appId}), devKey);
}

void TKSDKConversionData::getConversionData() {
  const auto state = state_.lock();
  if (!state) return;
  tklog("Loading conversion data");
  const auto delegate = TKSDKDelegateCalls::libDelegate(*state);
  // Checked before the cache or the network is touched, so a delegate that takes only failures
  // gets no request made for it and hears nothing.
  if (!delegate || !delegate->onConversionDataSuccess) {
    tklog("[GCD-E01] Delegate is `nil` or does not respond to -[TrakelleLibDelegate onConversionDataSuccess:]");
    return;
  }

  auto& storage = *state->attributionServices().storage;
  auto cached = storage.unarchiveForKey(TKSDKStorageKey::ConversionData);
  const double stamp = storage.doubleForKey(TKSDKStorageKey::ConversionDataCacheExpiration);
  const double now = Platform::clock()->now();
  // A zero stamp means no age is known, and cached data is then served however old it is. With a
  // stamp, an age of 5184000 seconds still passes and 5184001 does not; the old copy is then
  // passed over in favour of a request.
  if (stamp != 0 && now - stamp > kCacheLifetime) {
    storage.setDouble(0, TKSDKStorageKey::ConversionDataCacheExpiration);
    tklog("[GCD-E02] Cached conversion data expired");
  } else if (cached) {
    deliverSuccess(std::move(*cached));
    return;
  }

  // Comes after the cache branch, so a stopped client still hands over cached data and only the
  // request is held back.
  if (state->isStopped()) {
    tklog("[GCD-E03] `isStopped` enabled. Skip GCD");
    return;
  }

  state->attributionServices().performance->start("gcd.net");
  const auto config = state->attributionSettings();
  const std::string uid = state->trakelleUID();
  // Whole milliseconds, cut toward zero: 1700000000.5 becomes 1700000000500. This one value goes
  // into both the signature and the epoch header, which would disagree if the clock were read
  // twice.
  const auto millis = static_cast<std::int64_t>(std::trunc(now * 1000));
  const std::string sig = signature(millis, uid, config.appleAppID, config.devKey);
  const auto urlText = config.route->GCDURLWithAppId("id" + config.appleAppID, uid);

  // The answer closure holds this object weakly, so a slow request does not keep it alive. It
  // carries `now` along as the start of the timing that answered stores.
  state->attributionServices().httpClient->requestWithURL(
      [urlText] { return URL::parse(urlText()); },
      [millis, sig](URLRequest request) {
        request.setValue(std::to_string(millis), "tk_request_epoch_ms");
        request.setValue(sig, "tk_sig");
        return request;
      },
      "GET", std::nullopt, kRetries, true, true,
      [weakSelf = weak_from_this(), now](std::optional<Value::Dictionary> body, Value::Dictionary info,
                                         std::optional<TKSDKError> error) {
        if (auto self = weakSelf.lock()) self->answered(body, info, error, now);
      });
}

TKSDKConversionData::Outcome TKSDKConversionData::outcomeOfAnswer(const std::optional<Value::Dictionary>& body,
                                                                  const Value::Dictionary& info,
                                                                  const std::optional<TKSDKError>& clientError) {
  Value::Dictionary data = body.value_or(Value::Dictionary{});
  std::optional<TKSDKError> error;
  const auto statusEntry = info.find(TKSDKHTTPResponseInfo::kStatusCode);
  // A missing or non-numeric status counts as 0 and so ends up as an error.
  const std::int64_t status = statusEntry != info.end() ? statusEntry->second.asInt64().value_or(0) : 0;
  // The error fields are dropped so the app sees a plain organic result; other keys of the body
  // stay.
  if (status == 404) {
    data.erase("error_reason");
    data.erase("status_code");
    data["tk_status"] = "Organic";
    data["tk_message"] = "organic install";
  } else if (status != 200) {
    const auto reason = data.find("error_reason");
    std::string message = reason != data.end() && reason->second.isString()
                              ? *reason->second.getIf<std::string>()
                              : formatString("Error with status code: %li", status);
    error = TKSDKError::errorWithDomain(TKSDKError::kGCDDomain, std::move(message));
  }
  // Comes last so that a client error wins over any status, even a 200 or a 404.
  if (clientError) error = clientError;
  return Outcome{std::move(data), std::move(error)};
}

void TKSDKConversionData::answered(const std::optional<Value::Dictionary>& body, const Value::Dictionary& info,
                                   const std::optional<TKSDKError>& clientError, double startedAt) {
  const auto state = state_.lock();
  if (!state) return;
  auto [data, error] = outcomeOfAnswer(body, info, clientError);
  // An error leaves storage untouched, launch flag included, so a later success can still be
  // reported as the first launch.
  if (error) {
    deliverFailure(*error);
    return;
  }

  auto& storage = *state->attributionServices().storage;
  auto& performance = *state->attributionServices().performance;
  performance.stop("gcd.net");
  const auto retriesEntry = info.find(TKSDKHTTPResponseInfo::kRetries);
  // The count in `info` is of retries left: 1 left out of 2 is recorded as 1 used, and no entry as
  // 0 used.
  const std::int64_t retriesLeft =
      retriesEntry != info.end() ? retriesEntry->second.asInt64().value_or(kRetries) : kRetries;
  performance.setInfo(Value(kRetries - retriesLeft), "gcd.retries");
  const double now = Platform::clock()->now();
  storage.setDouble(std::trunc((now - startedAt) * 1000), TKSDKStorageKey::GetConversionDataTiming);
  // Only an "iscache" of false restarts the lifetime; with true or no entry the earlier stamp
  // stays.
  if (const auto cache = data.find("iscache"); cache != data.end() && cache->second.asBool() == false) {
    storage.setDouble(now, TKSDKStorageKey::ConversionDataCacheExpiration);
  }
  const bool launchedBefore = storage.boolForKey(TKSDKStorageKey::LaunchKey);
  if (!launchedBefore) storage.setBool(true, TKSDKStorageKey::LaunchKey);
  data["is_first_launch"] = !launchedBefore;

  deliverSuccess(data);
  // deliverSuccess took its own copy, so this changes just the one to be stored: later deliveries
  // from the cache must not claim a first launch again.
  data["is_first_launch"] = false;
  storage.archive(Value(std::move(data)), TKSDKStorageKey::ConversionData);
  storage.save();
  tklog("[GCD-A03] Server retrieving finished");
}

void TKSDKConversionData::deliverSuccess(Value::Dictionary data) {
  const auto state = state_.lock();
  if (!state) return;
  const auto delegate = TKSDKDelegateCalls::libDelegate(*state);
  Value delivered(std::move(data));
  if (!delegate || !delegate->onConversionDataSuccess) {
    tklog("[GCD-E04] Delegate does not respond to %@ with object:\n%@", kSuccessSelector, delivered);
    return;
  }
  tklog("[GCD-A02] -[%@ onConversionDataSuccess:]:\n%@", delegate->name, delivered);
  // Runs later, with the delegate handed in at that point, so the callback is tested again.
  TKSDKDelegateCalls::onMainWithLibDelegate(state_, [delivered = std::move(delivered)](TrakelleLibDelegate& d) {
    if (d.onConversionDataSuccess) d.onConversionDataSuccess(delivered);
  });
}

void TKSDKConversionData::deliverFailure(const TKSDKError& error) {
  const auto state = state_.lock();
  if (!state) return;
  const auto delegate = TKSDKDelegateCalls::libDelegate(*state);
  if (!delegate || !delegate->onConversionDataFail) {
    tklog("[GCD-E04] Delegate does not respond to %@ with object:\n%@", kFailSelector, error);
    return;
  }
  tklog("[GCD-A02] -[%@ onConversionDataFail:]:\n%@", delegate->name, error);
  TKSDKDelegateCalls::onMainWithLibDelegate(state_, [error](TrakelleLibDelegate& d) {
    if (d.onConversionDataFail) d.onConversionDataFail(error);
  });
}

}  // namespace trakelle
