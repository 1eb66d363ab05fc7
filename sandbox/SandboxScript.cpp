#include "SandboxScript.h"

#include "platform/data/Json.h"

namespace trakelle {

namespace {

std::string errorBody(std::string_view message) {
  const auto json = toJson(Value(Value::Dictionary{{"error", Value(message)}}));
  return json ? *json.text() : std::string("{}");
}

}  // namespace

SandboxScript::SandboxScript(std::string eventAnswerBody) : eventAnswerBody_(std::move(eventAnswerBody)) {}

void SandboxScript::setStanding(SandboxEndpoint endpoint, SandboxAnswer answer) {
  standing_.insert_or_assign(endpoint, std::move(answer));
}

void SandboxScript::addNext(SandboxEndpoint endpoint, SandboxAnswer answer) {
  next_[endpoint].push_back(std::move(answer));
}

void SandboxScript::clear() {
  standing_.clear();
  next_.clear();
}

bool SandboxScript::hasScript(SandboxEndpoint endpoint) const {
  if (const auto queued = next_.find(endpoint); queued != next_.end() && !queued->second.empty()) return true;
  return standing_.contains(endpoint);
}

SandboxAnswer SandboxScript::take(const SandboxRequest& request) {
  if (auto queued = next_.find(request.endpoint); queued != next_.end() && !queued->second.empty()) {
    SandboxAnswer answer = std::move(queued->second.front());
    queued->second.pop_front();
    return answer;
  }
  if (auto scripted = standing_.find(request.endpoint); scripted != standing_.end()) return scripted->second;
  return serviceAnswer(request);
}

SandboxAnswer SandboxScript::serviceAnswer(const SandboxRequest& request) const {
  if (request.endpoint == SandboxEndpoint::Unknown) {
    return SandboxAnswer::withStatus(404, errorBody("no such endpoint"));
  }
  // A request the service cannot attribute to an app or read is refused; one it can read
  // is answered even when its checksum does not verify.
  for (const std::string_view essential : {"app", "decryption", "body"}) {
    if (const SandboxCheck* check = request.check(essential); check != nullptr && !check->passed) {
      return SandboxAnswer::withStatus(400, errorBody(check->name + ": " + check->detail));
    }
  }
  switch (request.endpoint) {
    case SandboxEndpoint::Launch:
    case SandboxEndpoint::FirstLaunch:
    case SandboxEndpoint::InAppEvent:
    case SandboxEndpoint::SearchAdsLaunch:
      return SandboxAnswer::withStatus(200, eventAnswerBody_);
    default:
      return SandboxAnswer::withStatus(200);
  }
}

}  // namespace trakelle
