#include "attribution/TKSDKPushPayload.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/data/Json.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

std::optional<std::string> TKSDKPushPayload::findLink(int depth, const Value::Dictionary& payload,
                                                      const std::vector<std::vector<std::string>>& searchPaths) {
  if (depth <= 0) {
    tklog("Retry count exceeded");
    return std::nullopt;
  }
  const Value root(payload);
  for (const auto& path : searchPaths) {
    const Value* current = &root;
    for (const std::string& key : path) {
      if (current == nullptr || !current->isDictionary()) continue;
      current = current->find(key);
    }
    if (current != nullptr && current->isString() &&
        TrakelleUtils::isValidURLFromString(*current->getIf<std::string>())) {
      return *current->getIf<std::string>();
    }
  }
  if (const auto tk = payload.find("tk"); tk != payload.end()) {
    if (tk->second.isString()) return *tk->second.getIf<std::string>();
    if (tk->second.isDictionary()) {
      if (isValidJSONObject(tk->second)) {
        if (const auto json = toJson(tk->second)) return *json.text();
      }
      tklogFlag(TKSDKLogFlag::Error, "Push notification info contains not valid JSON object");
      return std::nullopt;
    }
  }
  for (const auto& [key, value] : payload) {
    if (!value.isDictionary()) continue;
    if (auto found = findLink(depth - 1, *value.getIf<Value::Dictionary>(), searchPaths)) return found;
  }
  return std::nullopt;
}

}  // namespace trakelle
