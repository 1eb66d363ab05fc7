#include "transport/TKSDKHTTPAnswer.h"

#include <memory>
#include <utility>

#include "platform/data/Json.h"
#include "transport/TKSDKHTTPClientProtocol.h"

namespace trakelle {

namespace Info = TKSDKHTTPResponseInfo;

Value::Dictionary TKSDKHTTPAnswer::information(const URLResponse& response, std::uint64_t taskIdentifier,
                                               const std::optional<std::string>& body, std::int64_t retries) {
  Value::Dictionary info;
  info.emplace(Info::kStatusCode, Value(std::int64_t{response.statusCode()}));
  info.emplace(Info::kTaskIdentifier, Value(taskIdentifier));
  // A missing body becomes an empty view, so the data key is present either way and a reader of
  // the dictionary can't tell a missing body from an empty one.
  const std::string_view bytes = body ? std::string_view(*body) : std::string_view();
  info.emplace(Info::kData, Value::data(bytes));
  if (isValidUtf8(bytes)) info.emplace(Info::kDataString, Value(bytes));
  if (auto location = response.valueForHTTPHeaderField("Location")) info.emplace(Info::kLocation, Value(*location));
  info.emplace(Info::kRetries, Value(retries));
  return info;
}

TKSDKError TKSDKHTTPAnswer::errorFromURLError(const URLError& error) {
  // Stays absent, rather than an empty dictionary, when the transport gave no detail.
  std::optional<Value> userInfo;
  if (!error.detail().empty()) userInfo = Value(Value::Dictionary{{"NSDebugDescription", Value(error.detail())}});
  return TKSDKError::errorWithDomain(URLError::kDomain, error.codeValue(), std::move(userInfo),
                                     std::string(error.localizedDescription()), nullptr);
}

// The outer code is the same for every failed transfer. Code that must tell one cause from
// another, such as a time-out, has to look at the underlying error.
TKSDKError TKSDKHTTPAnswer::requestFailed(const URLError& error) {
  return TKSDKError::errorWithDomain(TKSDKError::kNetworkDomain, TKSDKError::Code::RequestFailed, std::nullopt,
                                     std::string(TKSDKError::Message::RequestFailed),
                                     std::make_shared<const TKSDKError>(errorFromURLError(error)));
}

TKSDKError TKSDKHTTPAnswer::requestFailed() {
  return TKSDKError::errorWithDomain(TKSDKError::kNetworkDomain, TKSDKError::Code::RequestFailed, std::nullopt,
                                     std::string(TKSDKError::Message::RequestFailed), nullptr);
}

// Exactly one of the two fields is set on return. A body of {"a":1} gives a result, [1] gives
// error 60, and the text "oops" gives error 61 with "oops" as its message.
TKSDKHTTPAnswer::ParsedObject TKSDKHTTPAnswer::parseJSONObject(const std::optional<std::string>& body) {
  auto serializeError = [](std::int64_t code, std::string message) {
    return TKSDKError::errorWithDomain(TKSDKError::kSerializeDomain, code, std::nullopt, std::move(message), nullptr);
  };
  // Tested before parsing: an empty body would otherwise count as text that isn't JSON and give an
  // error with a blank message.
  if (!body || body->empty()) {
    return {std::nullopt, serializeError(TKSDKError::Code::NilData, std::string(TKSDKError::Message::NilData))};
  }
  auto parsed = parseJson(*body);
  if (!parsed) {
    // Text that is not JSON (an error page, a proxy's notice) is what the caller needs to
    // see; bytes that are not even text are only described.
    if (isValidUtf8(*body)) return {std::nullopt, serializeError(TKSDKError::Code::ResponseText, *body)};
    return {std::nullopt, TKSDKError::errorWithDomain(kCocoaErrorDomain, kJSONReadErrorCode, std::nullopt,
                                                      parsed.error()->message, nullptr)};
  }
  // Not const, so that the dictionary can be moved out of the local parse result instead of
  // copied.
  Value& root = *parsed.value();
  if (root.isArray()) {
    return {std::nullopt,
            serializeError(TKSDKError::Code::RootObjectIsArray, std::string(TKSDKError::Message::RootObjectIsArray))};
  }
  if (auto* object = root.getIf<Value::Dictionary>()) return {std::move(*object), std::nullopt};
  // The reader refuses anything but an array or an object at the top.
  return {std::nullopt, TKSDKError::Unexpected()};
}

// Null, empty, malformed and non-object input all give the same empty result; parseJSONObject is
// the one that keeps the reason.
std::optional<Value::Dictionary> TKSDKHTTPAnswer::dictionaryFromData(const Value::Data* bytes) {
  if (bytes == nullptr || bytes->empty()) return std::nullopt;
  auto parsed = parseJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return std::nullopt;
  if (auto* object = parsed.value()->getIf<Value::Dictionary>()) return std::move(*object);
  return std::nullopt;
}

}  // namespace trakelle
