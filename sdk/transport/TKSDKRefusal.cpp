#include "transport/TKSDKRefusal.h"

#include <cstdint>

#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogConsoleClient.h"
#include "platform/data/Format.h"
#include "platform/data/Json.h"
#include "platform/net/URL.h"

namespace trakelle {

namespace {

// Enough of a refusal's reason for any message a service writes; never a whole body.
constexpr std::size_t kRefusalReasonLimit = 300;

// The message a JSON error value carries: a text, a {"message": …} object, or the first of
// a list of either; nothing when it holds no text.
std::optional<std::string> messageIn(const Value& value, int depth = 0) {
  if (const auto* text = value.getIf<std::string>()) {
    if (!text->empty()) return *text;
    return std::nullopt;
  }
  if (depth > 2) return std::nullopt;
  if (const auto* list = value.getIf<Value::Array>(); list && !list->empty())
    return messageIn(list->front(), depth + 1);
  if (const auto* object = value.getIf<Value::Dictionary>()) {
    for (const std::string_view key : {"message", "error", "reason"}) {
      if (const auto found = object->find(key); found != object->end()) {
        if (auto message = messageIn(found->second, depth + 1)) return message;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string TKSDKRefusal::reason(const std::optional<std::string>& body, std::string_view secret) {
  if (!body || body->empty()) return "(no reason given)";
  std::string reason = *body;
  if (auto parsed = parseJson(*body); parsed && parsed.value()->isDictionary()) {
    const auto& fields = *parsed.value()->getIf<Value::Dictionary>();
    for (const std::string_view key : {"error", "message", "errors"}) {
      const auto found = fields.find(key);
      if (found == fields.end()) continue;
      if (auto message = messageIn(found->second)) {
        reason = std::move(*message);
        break;
      }
    }
  }
  if (!secret.empty()) {
    reason = TKSDKLogConsoleClient::replaceInMessage(std::move(reason), std::string(secret),
                                                     TKSDKLogConsoleClient::hiddenStringWithExceptionalString(secret));
  }
  // The line goes to a console and to the host's sink as UTF-8 text.
  return printableExcerpt(reason, kRefusalReasonLimit);
}

void TKSDKRefusal::logIfRefused(const URLResponse& response, const std::optional<std::string>& body,
                                std::string_view secret) {
  const std::int64_t status = response.statusCode();
  if (status < 400 || status > 499) return;
  // A refusal is nearly always a setting of the game's (a wrong developer key or app id):
  // the service's reason is said without debug mode, where the status alone is not enough.
  tklogFlag(TKSDKLogFlag::Ordinary | TKSDKLogFlag::AlwaysShow,
            "[HTTP] The service refused the request to %@%@ (%lld): %@", response.url().host().value_or(""),
            response.url().path(), static_cast<long long>(status), reason(body, secret));
}

}  // namespace trakelle
