#include "request/TKSDKError.h"

#include <utility>

namespace trakelle {

TKSDKError::TKSDKError(std::string domain, std::int64_t code, std::optional<Value> userInfo,
                       std::shared_ptr<const TKSDKError> underlying)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)), underlying_(std::move(underlying)) {}

TKSDKError TKSDKError::errorWithDomain(std::string_view domain, std::int64_t code, std::optional<Value> userInfo,
                                       std::optional<std::string> message,
                                       std::shared_ptr<const TKSDKError> underlyingError) {
  // A userInfo that is not a dictionary is dropped, and a message passed separately replaces one
  // already stored under the same key.
  Value::Dictionary info;
  if (userInfo) {
    if (auto* given = userInfo->getIf<Value::Dictionary>()) info = std::move(*given);
  }
  if (message) info[std::string(kLocalizedDescriptionKey)] = std::move(*message);
  // The cause is kept twice, as text here and as the object itself. The text must be taken before
  // the pointer is moved into the constructor below.
  if (underlyingError) info[std::string(kUnderlyingErrorKey)] = underlyingError->description();
  std::optional<Value> finalInfo;
  // Built in place: a temporary Value here trips GCC 12's -Wmaybe-uninitialized at -O2.
  if (!info.empty()) finalInfo.emplace(std::move(info));
  return TKSDKError(std::string(domain), code, std::move(finalInfo), std::move(underlyingError));
}

TKSDKError TKSDKError::errorWithDomain(std::string_view domain, std::optional<std::string> message,
                                       std::shared_ptr<const TKSDKError> underlyingError) {
  return errorWithDomain(domain, 0, std::nullopt, std::move(message), std::move(underlyingError));
}

TKSDKError TKSDKError::errorWithDomain(std::string_view domain, std::optional<std::string> message) {
  return errorWithDomain(domain, 0, std::nullopt, std::move(message), nullptr);
}

TKSDKError TKSDKError::Unexpected() {
  return errorWithDomain(kUnexpectedDomain, Code::Unexpected, std::nullopt, std::string(Message::Unexpected), nullptr);
}

std::optional<std::string> TKSDKError::localizedDescription() const {
  if (!userInfo_) return std::nullopt;
  const Value* message = userInfo_->find(kLocalizedDescriptionKey);
  if (message == nullptr) return std::nullopt;
  return message->asString();
}

// With code 5, domain "d" and no userInfo, the result is: Error Domain=d Code=5 UserInfo={}.
std::string TKSDKError::description() const {
  std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_);
  if (auto message = localizedDescription()) text += " \"" + *message + "\"";
  text += " UserInfo=";
  if (userInfo_) {
    userInfo_->appendDescription(text);
  } else {
    text += "{}";
  }
  return text;
}

bool operator==(const TKSDKError& a, const TKSDKError& b) {
  if (a.domain_ != b.domain_ || a.code_ != b.code_ || a.userInfo_ != b.userInfo_) return false;
  // Equal pointers cover a shared cause and two absent ones; otherwise both must exist, and the
  // causes are compared by content down the chain.
  if (a.underlying_ == b.underlying_) return true;
  return a.underlying_ && b.underlying_ && *a.underlying_ == *b.underlying_;
}

}  // namespace trakelle
