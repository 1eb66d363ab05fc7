/*
 * Checks the requests for conversion rules, conversion values and error reports, and produces the
 * rules and values sent back. The first two carry their signed fields in the query and use the
 * developer key the caller passes in; a report names its app in the body, so its key is looked up
 * here once that is read. Signed fields are joined without separators, so their order is part of
 * the signature. serviceAnswer() looks only at the endpoint and query, so failed checks do not
 * alter its answer.
 */
#include "SandboxSKAN.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/data/Format.h"
#include "platform/data/Json.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

void addCheck(SandboxRequest& request, std::string name, bool passed, std::string detail) {
  request.checks.push_back(SandboxCheck{std::move(name), passed, std::move(detail)});
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The "Tk-Timestamp" header: milliseconds since 1970, as digits.
std::optional<std::string> checkTimestamp(SandboxRequest& request) {
  auto timestamp = request.header("Tk-Timestamp");
  // The length test tells milliseconds from seconds: 1700000000 has 10 digits and is refused,
  // 1700000000000 has 13 and passes. On failure the caller gets nothing and builds its signed
  // message without a timestamp.
  if (!timestamp || !isDigits(*timestamp) || timestamp->size() < 12) {
    addCheck(request, "Tk-Timestamp", false, timestamp ? "not milliseconds: " + *timestamp : "missing");
    return std::nullopt;
  }
  addCheck(request, "Tk-Timestamp", true, *timestamp + " ms");
  return timestamp;
}

void checkSignature(SandboxRequest& request, std::string_view header, const std::string& message,
                    const std::optional<std::string>& devKey) {
  const auto sent = request.header(header);
  // Each call adds exactly one check, named after the header. The missing key is tested first, as
  // nothing can be verified without it, so the check fails even if a signature was sent.
  if (!devKey) {
    addCheck(request, std::string(header), false, "not checked: no developer key for this app");
  } else if (!sent) {
    addCheck(request, std::string(header), false, "missing");
  } else if (*sent != TrakelleUtils::hmacSHA256(message, *devKey)) {
    addCheck(request, std::string(header), false, "does not match the HMAC of the signed fields");
  } else {
    addCheck(request, std::string(header), true, "HMAC-SHA256 under the app's developer key");
  }
}

void inspectRules(SandboxRequest& request, const std::optional<std::string>& devKey) {
  const auto timestamp = checkTimestamp(request);
  const auto appId = request.queryValue("app_id").value_or("");
  const auto uid = request.queryValue("uid").value_or("");
  const auto currency = request.queryValue("currency").value_or("");
  // With timestamp 1700000000000, app_id 123, uid u1 and currency USD the signed text is
  // "1700000000000123u1USD". A missing parameter adds nothing to it.
  checkSignature(request, "Authorization", timestamp.value_or("") + appId + uid + currency, devKey);
}

void inspectConversionValue(SandboxRequest& request, const std::optional<std::string>& devKey) {
  const auto timestamp = checkTimestamp(request);
  const auto deviceTimestamp = request.queryValue("device_timestamp");
  // Presence is tested first because two empty optionals compare equal: without that, a request
  // lacking both timestamps would pass.
  addCheck(request, "device_timestamp", deviceTimestamp && deviceTimestamp == timestamp,
           deviceTimestamp ? "the signed timestamp: " + *deviceTimestamp : "missing");
  const auto trigger = request.queryValue("trigger").value_or("");
  // The match is exact and case-sensitive; a missing trigger is read as "" and fails.
  const bool knownTrigger = trigger == "fg" || trigger == "fc" || trigger == "bg" || trigger == "timer";
  addCheck(request, "trigger", knownTrigger, "\"" + trigger + "\"");
  checkSignature(
      request, "Authorization",
      timestamp.value_or("") + request.queryValue("app_id").value_or("") + request.queryValue("uid").value_or(""),
      devKey);
}

std::string textOf(const Value* value) { return value && value->isString() ? *value->getIf<std::string>() : ""; }

void inspectReport(SandboxRequest& request, const SandboxInspector::DevKeyLookup& devKeyFor) {
  if (!request.decodedBody) {
    // A body that claims to be JSON has been held to it already.
    if (request.check("body") == nullptr) addCheck(request, "report", false, "the body is not a JSON object");
    return;
  }
  const std::string appId = textOf(request.bodyValue("app_id"));
  const std::string uid = textOf(request.bodyValue("trakelle_id"));
  const std::string subject = textOf(request.bodyValue("subject"));
  const Value* timestamp = request.bodyValue("timestamp");
  // A report under any other subject still has its details gathered, but its "report" check fails.
  const bool knownSubject =
      subject == "sdk-cv-error-log" || subject == "sdk-cv-skan4-error-log" || subject == "sdk-cv-skan4-success-log";
  std::string detail = "\"" + subject + "\"";
  if (const Value* name = request.bodyValue("error_name")) detail += ", error " + name->description();
  if (const Value* fine = request.bodyValue("gcv_fine_value")) detail += ", fine value " + fine->description();
  if (const Value* value = request.bodyValue("conversion_value")) detail += ", value " + value->description();
  // From 17.4 on one step reaches both frameworks: the report names those that took it.
  const Value* takenBy = request.bodyValue("ucv_frameworks");
  // A value that is not an array is passed over. ["A","B"] becomes "taken by A+B", and an empty
  // array becomes "taken by none".
  if (const auto* frameworks = takenBy ? takenBy->getIf<Value::Array>() : nullptr) {
    std::string names;
    for (const Value& name : *frameworks) names += (names.empty() ? "" : "+") + textOf(&name);
    detail += ", taken by " + (names.empty() ? std::string("none") : names);
  }
  if (const Value* tag = request.bodyValue("aak_conversion_tag")) detail += ", re-engagement tag " + textOf(tag);
  if (const Value* code = request.bodyValue("aak_error_code")) {
    detail += ", AdAttributionKit error " + code->description();
  }
  // Only the subject, app id and installation id decide the check; the values gathered above just
  // fill in its detail.
  addCheck(request, "report", knownSubject && !appId.empty() && !uid.empty(), detail);

  // Only integer values count: 1700000000.5 fails, and so does "1700000000" sent as text.
  const bool wholeSeconds = timestamp && (timestamp->isInt64() || timestamp->isUInt64());
  addCheck(request, "timestamp", wholeSeconds,
           timestamp ? timestamp->description() + (wholeSeconds ? " s" : ": not whole seconds") : "missing");
  if (appId.starts_with("id")) request.appId = appId.substr(2);
  // "id123" is looked up as "123". An id without the prefix gets no lookup, so both the "app" and
  // "signature" checks fail.
  const auto devKey = appId.starts_with("id") ? devKeyFor(appId.substr(2)) : std::nullopt;
  addCheck(request, "app", devKey.has_value(), "app " + appId);
  // The signed text keeps the app id as sent, "id" included, unlike the lookup above.
  checkSignature(request, "signature", (timestamp ? timestamp->description() : std::string()) + appId + uid, devKey);
}

// Parsing stops at the first character that does not fit, so "12abc" gives 12. Missing,
// non-numeric or overflowing text gives 0, while a negative number comes back as it is and is left
// to the caller to bound.
int queryNumber(const SandboxRequest& request, std::string_view key) {
  const auto text = request.queryValue(key);
  int number = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), number).ec != std::errc()) return 0;
  return number;
}

}  // namespace

std::string SandboxSKAN::rules(std::string_view name) {
  if (name == "engagement") return R"({"sk_rules":{"en":"level_up","wi":48}})";
  if (name == "revenue") return R"({"sk_rules":{"ex":1,"di":5,"ms":1}})";
  if (name == "s2s") return R"({"sk_rules":{"s2s":true,"frequency":3600,"wi":72}})";
  if (name == "expiring") return R"({"sk_rules":{"ev":["tk_app_open","level_up"]},"sk_exp":1})";
  if (name == "not-a-dictionary") return R"({"sk_rules":["tk_app_open","level_up"]})";
  // The fallback for every name not matched above, including the "events" that serviceAnswer()
  // asks for.
  return R"({"sk_rules":{"ev":["tk_app_open","level_up","tutorial_done","purchase"],"wi":24}})";
}

SandboxAnswer SandboxSKAN::rulesAnswer(std::string_view name) { return SandboxAnswer::withStatus(200, rules(name)); }

std::string SandboxSKAN::conversionValue(int fine, std::string_view coarse, bool lock, int postbackSequenceIndex,
                                         double nextWindowTime) {
  Value::Dictionary message{{"value", Value(fine)},
                            {"lock", Value(lock)},
                            {"postback_sequence_index", Value(postbackSequenceIndex)},
                            {"next_w_time", Value(nextWindowTime)}};
  // An empty coarse value leaves the key out instead of sending "". The fine value is not bounded
  // here; serviceAnswer() clamps its own before calling.
  if (!coarse.empty()) message["coarse_value"] = Value(coarse);
  const auto json = toJson(Value(std::move(message)));
  return json ? *json.text() : std::string("{}");
}

void SandboxSKAN::inspect(SandboxRequest& request, const std::optional<std::string>& devKey,
                          const SandboxInspector::DevKeyLookup& devKeyFor) {
  switch (request.endpoint) {
    // Rules and conversion values use the key already found for the request; the report gets the
    // lookup function, as its app id is still unread at this point.
    case SandboxEndpoint::SKRules: inspectRules(request, devKey); break;
    case SandboxEndpoint::ConversionValue: inspectConversionValue(request, devKey); break;
    case SandboxEndpoint::SKANErrorReport: inspectReport(request, devKeyFor); break;
    default: break;
  }
}

std::optional<SandboxAnswer> SandboxSKAN::serviceAnswer(const SandboxRequest& request) {
  switch (request.endpoint) {
    case SandboxEndpoint::SKRules: return rulesAnswer("events");
    case SandboxEndpoint::ConversionValue: {
      // The service's model: one step per in-app event of the installation.
      const int fine = std::clamp(queryNumber(request, "iaecounter"), 0, 63);
      return SandboxAnswer::withStatus(200, conversionValue(fine));
    }
    default: return std::nullopt;
  }
}

}  // namespace trakelle
