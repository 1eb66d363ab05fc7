/*
 * Carries out one signed exchange about the install date: the date held in the keychain goes out
 * in a POST, and the answer decides whether that entry is overwritten, removed or left alone.
 * requestReinstallDate builds the body and its signature from the same values and gives both to
 * the HTTP client, whose completion hands the answer to handleAnswer. That step uses no member,
 * only the keychain it is given. The helpers at the top let it tell three cases apart: no date, a
 * usable date and an unreadable one.
 */
#include "privacy/TKSDKReinstallDetection.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/time/Clock.h"
#include "request/TKSDKRouter.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKKeychainProtocol.h"
#include "storage/TKSDKStorageKeys.h"
#include "transport/TKSDKHTTPClientProtocol.h"

namespace trakelle {

namespace {

// A number, or text that is a decimal number (an optional sign, fraction and exponent, and
// white space around it), read the same whatever the process's locale: anything else is not
// a date the service could mean.
std::optional<double> dateOf(const Value& value) {
  if (value.isNumber()) {
    const auto number = value.asDouble();
    if (number && std::isfinite(*number)) return number;
    return std::nullopt;
  }
  const auto* text = value.getIf<std::string>();
  if (text == nullptr) return std::nullopt;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::string_view digits(*text);
  // For blank text the search gives npos, so min removes the whole view; below, npos + 1 wraps to
  // 0 and nothing more is cut. With " 12 " the view becomes "12 ", its last non-space is at index
  // 1, and 3 - 2 = 1 character goes.
  digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of(kSpace)));
  digits.remove_suffix(digits.size() - std::min(digits.size(), digits.find_last_not_of(kSpace) + 1));
  // from_chars takes a minus but no plus: one plus is dropped, and the sign it stood for
  // may not be followed by another.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  if (digits.empty() || digits.starts_with('+')) return std::nullopt;
  double number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars stops at the first character it cannot use, so "12abc" yields 12 with `end` short
  // of the text and is refused here. "inf" and "nan" parse without an error, hence the finite
  // check.
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

// The number 0 and a text of spaces are not empty: the first is stored as a date, the second fails
// in dateOf and leaves the stored date in place.
bool isEmptyValue(const Value& value) {
  if (value.isNull()) return true;
  if (const auto* text = value.getIf<std::string>()) return text->empty();
  if (const auto* array = value.getIf<Value::Array>()) return array->empty();
  if (const auto* dictionary = value.getIf<Value::Dictionary>()) return dictionary->empty();
  return false;
}

}  // namespace

TKSDKReinstallDetection::TKSDKReinstallDetection(std::shared_ptr<TKSDKHTTPClientProtocol> httpClient,
                                                 RouterProvider router)
    : httpClient_(std::move(httpClient)), router_(std::move(router)) {}

Value::Dictionary TKSDKReinstallDetection::body(double now, const std::string& appId, const std::string& uid,
                                                double lastInstallDate) {
  return Value::Dictionary{
      {"app_id", "id" + appId},
      {"trakelle_id", uid},
      {"current_date", static_cast<std::int64_t>(std::llround(now))},
      {"attribution", Value::Dictionary{{"last_install_date", lastInstallDate}}},
  };
}

std::string TKSDKReinstallDetection::signature(std::int64_t now, const std::string& appId, const std::string& uid,
                                               const std::string& devKey) {
  // For time 1700000000, app id 123 and UID u-1 the signed text is "1700000000id123u-1". The "id"
  // prefix must stay the same as in the body's app_id.
  return TrakelleUtils::hmacSHA256(std::to_string(now) + "id" + appId + uid, devKey);
}

void TKSDKReinstallDetection::requestReinstallDate(const std::string& appId, const std::string& devKey,
                                                   const std::string& uid,
                                                   const std::shared_ptr<TKSDKKeychainProtocol>& keychain) {
  if (!keychain) return;
  // Read and rounded once, so that current_date in the body and the time under the signature are
  // the same second.
  const std::int64_t now = std::llround(Platform::clock()->now());
  const double last = keychain->timeIntervalForKey(std::string(TKSDKStorageKey::KeychainLastInstallDate));
  Value::Dictionary requestBody = body(static_cast<double>(now), appId, uid, last);
  tklog("[ReinstallDetection] Body: %@\n", requestBody);
  const std::string header = signature(now, appId, uid, devKey);

  // The provider is asked at each request; without a provider or a router nothing is sent.
  const auto router = router_ ? router_() : nullptr;
  if (!router) return;
  // The callbacks capture the header, the URL block and the keychain but not `this`, so the answer
  // can still be handled after this object is gone.
  httpClient_->requestWithURL(
      [block = router->reinstallURL()] { return URL::parse(block()); },
      [header](URLRequest request) {
        request.setValue(header, "signature");
        return request;
      },
      "POST", std::move(requestBody), 0, true, true,
      [keychain](std::optional<Value::Dictionary> result, Value::Dictionary info, std::optional<TKSDKError> error) {
        handleAnswer(result, info, error, *keychain);
      });
}

void TKSDKReinstallDetection::handleAnswer(const std::optional<Value::Dictionary>& result,
                                           const Value::Dictionary& info, const std::optional<TKSDKError>& error,
                                           TKSDKKeychainProtocol& keychain) {
  if (error) tklog("[ReinstallDetection] Error: %@\n", *error);
  if (!result) return;
  tklog("[ReinstallDetection] Response: %@\n", *result);
  if (const auto errors = result->find("errors"); errors != result->end()) {
    tklog("[ReinstallDetection] Error: %@\n", errors->second);
  }
  // A missing or non-integer status counts as 0, which falls outside 200 to 299 and so keeps the
  // stored date.
  const auto statusEntry = info.find(TKSDKHTTPResponseInfo::kStatusCode);
  const std::int64_t status = statusEntry != info.end() ? statusEntry->second.asInt64().value_or(0) : 0;
  if (status < 200 || status >= 300) {
    tklog("[ReinstallDetection] Error: status %lld; the stored install date is kept\n", static_cast<long long>(status));
    return;
  }

  // An "attribution" that is no object holds no date: the service knows none.
  const Value::Dictionary* attribution = nullptr;
  if (const auto found = result->find("attribution"); found != result->end()) {
    attribution = found->second.getIf<Value::Dictionary>();
  }
  // Stays null when the attribution, its date entry or the entry's content is missing; in a
  // successful answer all of these remove the stored date.
  const Value* date = nullptr;
  if (attribution) {
    if (const auto found = attribution->find("last_install_date"); found != attribution->end()) {
      date = isEmptyValue(found->second) ? nullptr : &found->second;
    }
  }
  if (date == nullptr) {
    keychain.removeKey(std::string(TKSDKStorageKey::KeychainLastInstallDate));
    return;
  }
  // Unlike a missing date, an unreadable one leaves the earlier entry untouched.
  const auto seconds = dateOf(*date);
  if (!seconds) {
    tklog("[ReinstallDetection] Error: `last_install_date` is not a date: %@\n", *date);
    return;
  }
  tklog("[ReinstallDetection] Last install date: %@\n", *date);
  // The parsed number is stored, not the text: " +1.5e9 " is kept as 1500000000.
  keychain.setTimeInterval(*seconds, std::string(TKSDKStorageKey::KeychainLastInstallDate));
}

}  // namespace trakelle
