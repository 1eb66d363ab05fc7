/*
 * Picks the answer for a request in a fixed order: a queued one-off, then the endpoint's standing
 * answer, then the one serviceAnswer() works out. take() first notes the time of a first launch,
 * so even a scripted request leaves its trace in installDates_. serviceAnswer() only reads that
 * map, which means a reinstall detection finds a date only if the matching first launch went
 * through take() earlier.
 */
#include "SandboxScript.h"

#include <cmath>
#include <cstdlib>

#include "SandboxRevenue.h"
#include "SandboxSKAN.h"
#include "SandboxAttribution.h"
#include "platform/data/Json.h"

namespace trakelle {

namespace {

std::string errorBody(std::string_view message) {
  const auto json = toJson(Value(Value::Dictionary{{"error", Value(message)}}));
  return json ? *json.text() : std::string("{}");
}

std::string jsonText(const Value& value) {
  const auto json = toJson(value);
  return json ? *json.text() : std::string("{}");
}

// Absent fields and fields of another type look the same to the caller: a timestamp sent as a JSON
// number gives nothing here.
std::optional<std::string> textAt(const SandboxRequest& request, std::string_view key) {
  const Value* value = request.bodyValue(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return *value->asString();
}

}  // namespace

SandboxScript::SandboxScript(std::string eventAnswerBody) : eventAnswerBody_(std::move(eventAnswerBody)) {}

void SandboxScript::setStanding(SandboxEndpoint endpoint, SandboxAnswer answer) {
  standing_.insert_or_assign(endpoint, std::move(answer));
}

void SandboxScript::addNext(SandboxEndpoint endpoint, SandboxAnswer answer) {
  next_[endpoint].push_back(std::move(answer));
}

// Drops scripted answers only; the remembered installation dates stay.
void SandboxScript::clear() {
  standing_.clear();
  next_.clear();
}

bool SandboxScript::hasScript(SandboxEndpoint endpoint) const {
  // take() leaves an emptied queue in the map, so finding the endpoint is not enough.
  if (const auto queued = next_.find(endpoint); queued != next_.end() && !queued->second.empty()) return true;
  return standing_.contains(endpoint);
}

SandboxAnswer SandboxScript::take(const SandboxRequest& request) {
  if (request.endpoint == SandboxEndpoint::FirstLaunch && request.appId) {
    const auto uid = textAt(request, "uid");
    const auto timestamp = textAt(request, "timestamp");
    if (uid && timestamp) {
      // Text with no leading number parses as 0 and is dropped below, as are infinities and NaN.
      // "1700000000.6" is kept as 1700000001, and a repeated first launch does not replace the
      // date already stored.
      const double seconds = std::strtod(timestamp->c_str(), nullptr);
      if (std::isfinite(seconds) && seconds > 0)
        installDates_.try_emplace(*request.appId + " " + *uid, std::round(seconds));
    }
  }
  if (auto queued = next_.find(request.endpoint); queued != next_.end() && !queued->second.empty()) {
    SandboxAnswer answer = std::move(queued->second.front());
    queued->second.pop_front();
    return answer;
  }
  // Returned as a copy, so the standing answer serves later requests too.
  if (auto scripted = standing_.find(request.endpoint); scripted != standing_.end()) return scripted->second;
  return serviceAnswer(request);
}

SandboxAnswer SandboxScript::serviceAnswer(const SandboxRequest& request) const {
  // Comes before the essential checks, so a failed one does not turn an email click into a 400.
  if (request.endpoint == SandboxEndpoint::EmailClick) return SandboxAttribution::emailClickAnswer(request);
  if (request.endpoint == SandboxEndpoint::Unknown) {
    return SandboxAnswer::withStatus(404, errorBody("no such endpoint"));
  }
  // A request the service cannot attribute to an app or read is refused; one it can read
  // is answered even when its checksum does not verify.
  for (const std::string_view essential : {"app", "decryption", "body"}) {
    // The first failure in list order gives the error text; a check that was never made does not
    // refuse the request.
    if (const SandboxCheck* check = request.check(essential); check != nullptr && !check->passed) {
      return SandboxAnswer::withStatus(400, errorBody(check->name + ": " + check->detail));
    }
  }
  if (auto revenue = SandboxRevenue::answer(request)) return std::move(*revenue);
  switch (request.endpoint) {
    case SandboxEndpoint::Launch:
    case SandboxEndpoint::FirstLaunch:
    case SandboxEndpoint::InAppEvent:
    case SandboxEndpoint::SearchAdsLaunch: return SandboxAnswer::withStatus(200, eventAnswerBody_);
    case SandboxEndpoint::ReinstallDetection: {
      // As above, only a signature check that was made and failed refuses the request.
      if (const SandboxCheck* check = request.check("signature"); check != nullptr && !check->passed) {
        return SandboxAnswer::withStatus(
            401, jsonText(Value(Value::Dictionary{{"errors", Value::Array{Value("signature: " + check->detail)}}})));
      }
      // The installation the request comes from is the one a later installation on this
      // device will count as its predecessor.
      Value::Dictionary attribution;
      // The UID arrives as "uid" in a first launch but as "trakelle_id" here, and both must build
      // the same "<app id> <UID>" key. An unknown installation still gets a 200, with an empty
      // "attribution" dictionary.
      if (const auto uid = textAt(request, "trakelle_id"); uid && request.appId) {
        if (const auto known = installDates_.find(*request.appId + " " + *uid); known != installDates_.end()) {
          attribution["last_install_date"] = known->second;
        }
      }
      return SandboxAnswer::withStatus(200,
                                       jsonText(Value(Value::Dictionary{{"attribution", std::move(attribution)}})));
    }
    case SandboxEndpoint::SKRules:
    case SandboxEndpoint::ConversionValue: return *SandboxSKAN::serviceAnswer(request);
    case SandboxEndpoint::ConversionData:
    case SandboxEndpoint::DeferredDeepLink:
    case SandboxEndpoint::BrandedLink:
      if (auto answer = SandboxAttribution::serviceAnswer(request)) return std::move(*answer);
      return SandboxAnswer::withStatus(200);
    default: return SandboxAnswer::withStatus(200);
  }
}

}  // namespace trakelle
