/*
 * Holds purchase, receipt and ad bodies to their expected shape and builds the answers from what
 * was found. inspect() needs the body decoded beforehand; it chooses an inspector by endpoint,
 * which keeps the first problem it meets and appends it as a named check. answer() runs afterwards
 * and takes its verdict from those checks instead of examining the body again, so the check names
 * written by one and read by the other must stay the same.
 */
#include "SandboxRevenue.h"

#include <cctype>

#include "platform/data/Json.h"

namespace trakelle {

namespace {

void addCheck(SandboxRequest& request, std::string name, bool passed, std::string detail) {
  request.checks.push_back(SandboxCheck{std::move(name), passed, std::move(detail)});
}

// A field as the transcript shows it: text as it stands, anything else described.
std::string bodyTextOf(const Value& object, std::string_view key) {
  const Value* value = object.find(key);
  if (value == nullptr) return "";
  return value->isString() ? *value->getIf<std::string>() : value->description();
}

// With allowEmpty the field must still be present and be text, but "" is accepted.
bool isText(const Value* value, bool allowEmpty = false) {
  return value != nullptr && value->isString() && (allowEmpty || value->size() > 0);
}

// The first of the named text fields that is missing or empty, or nothing.
std::optional<std::string> missingText(const Value& object, std::initializer_list<std::string_view> keys,
                                       bool allowEmpty = false) {
  // Keys are tried in the order given, so the first bad one is the one reported.
  for (const auto key : keys) {
    if (!isText(object.find(key), allowEmpty)) return "\"" + std::string(key) + "\" missing or not text";
  }
  return std::nullopt;
}

// {"receipt-data": Base64}.
std::optional<std::string> receiptProblem(const Value* receipt) {
  if (receipt == nullptr || !receipt->isDictionary()) return "no receipt dictionary";
  const Value* data = receipt->find("receipt-data");
  if (!isText(data)) return "\"receipt-data\" missing or not text";
  if (!SandboxRevenue::isBase64(*data->getIf<std::string>())) return "\"receipt-data\" is not one line of Base64";
  return std::nullopt;
}

// The problem is both verdict and detail: none means the check passed. Callers build whenPassed
// even for a bad body, which works because bodyTextOf() gives "" for an absent field.
void check(SandboxRequest& request, std::string name, const std::optional<std::string>& problem,
           std::string whenPassed) {
  addCheck(request, std::move(name), !problem, problem ? *problem : whenPassed);
}

void inspectPurchaseEvent(SandboxRequest& request) {
  const Value& body = *request.decodedBody;
  std::optional<std::string> problem = missingText(body, {"apple_tran_id", "product_identifier"});
  if (!problem) problem = missingText(body, {"price", "currency", "is_sandbox"}, true);
  if (!problem && *body.find("event") != Value("tk_purchase")) problem = "\"event\" is not \"tk_purchase\"";
  if (!problem) {
    // The receipt sits two levels down, in "receipt_data" and then "data". If either is absent,
    // receiptProblem() gets null and the detail reads "receipt_data: no receipt dictionary".
    const Value* receipt = body.find("receipt_data");
    if (auto bad = receiptProblem(receipt ? receipt->find("data") : nullptr)) problem = "receipt_data: " + *bad;
  }
  check(request, "purchase", problem,
        "product " + bodyTextOf(body, "product_identifier") + ", transaction " + bodyTextOf(body, "apple_tran_id"));
}

void inspectValidateAndLog(SandboxRequest& request) {
  const Value& body = *request.decodedBody;
  // Amounts must arrive as text here: a "revenue" sent as a JSON number is refused.
  std::optional<std::string> problem =
      missingText(body, {"transaction_id", "product_id", "revenue", "currency", "app_id", "environment"});
  const Value* device = body.find("device_data");
  // Each step runs only while no problem is set. The next one relies on this, as it dereferences
  // device without testing it again.
  if (!problem && (device == nullptr || !device->isDictionary())) problem = "\"device_data\" missing";
  // The tracking answer completes the device data before the request is sent.
  if (!problem && (device->find("att") == nullptr || device->find("idfa") == nullptr)) {
    problem = "\"device_data\" lacks \"att\" or \"idfa\"";
  }
  check(request, "purchase", problem,
        "product " + bodyTextOf(body, "product_id") + ", " + bodyTextOf(body, "revenue") + " " +
            bodyTextOf(body, "currency"));
}

void inspectReceiptCheck(SandboxRequest& request, const std::optional<std::string>& devKey) {
  // Without a known developer key no "dev_key" check is added at all, which answer() does not
  // count as a failure.
  if (devKey) {
    const auto sent = request.queryValue("dev_key");
    // Compares two optionals. The key is present inside this branch, so a missing parameter
    // compares unequal and fails.
    addCheck(request, "dev_key", sent == devKey,
             !sent            ? "\"dev_key\" missing"
             : sent == devKey ? "the app's developer key"
                              : "not the app's developer key");
  }
  std::optional<std::string> problem;
  const auto transaction = request.queryValue("tran_id");
  if (!transaction || transaction->empty()) problem = "\"tran_id\" missing";
  // Here the whole body is the receipt dictionary, unlike the purchase event, where it is nested.
  if (!problem) problem = receiptProblem(&*request.decodedBody);
  check(request, "receipt", problem, "transaction " + transaction.value_or(""));
}

void inspectAdEvent(SandboxRequest& request) {
  const Value& body = *request.decodedBody;
  // The endpoint decides only which counter is required; the rest of the inspection depends on the
  // event's own name.
  const bool revenue = request.endpoint == SandboxEndpoint::AdRevenue;
  const Value* counter = body.find(revenue ? "adrevenue_counter" : "adimpression_counter");
  const Value* event = body.find("ad_network");
  std::optional<std::string> problem;
  if (counter == nullptr || !counter->isNumber()) problem = "the counter is missing";
  if (!problem && (event == nullptr || !event->isDictionary())) problem = "\"ad_network\" is not a dictionary";
  if (!problem) problem = missingText(*event, {"name"});
  // Stays null once a problem is found, since event may itself be null then.
  const Value* payload = problem ? nullptr : event->find("payload");
  // The name was proven to be non-empty text above, so it can be dereferenced. "adrevenue_generic"
  // must bring a payload with networks, currency and a numeric amount; every other name needs an
  // "action_name" instead.
  if (!problem && event->find("name")->getIf<std::string>() && *event->find("name") == Value("adrevenue_generic")) {
    if (payload == nullptr || !payload->isDictionary()) problem = "\"payload\" is not a dictionary";
    if (!problem)
      problem = missingText(*payload, {"monetization_network", "mediation_network", "event_revenue_currency"});
    if (!problem && (payload->find("event_revenue") == nullptr || !payload->find("event_revenue")->isNumber())) {
      problem = "\"event_revenue\" is not a number";
    }
  } else if (!problem) {
    problem = missingText(*event, {"action_name"});
    const Value* error = event->find("error");
    // An absent "error" is fine, but one that is present must hold all three keys. Their types are
    // not looked at.
    if (!problem && error != nullptr &&
        (!error->isDictionary() || error->find("domain") == nullptr || error->find("code") == nullptr ||
         error->find("description") == nullptr)) {
      problem = "\"error\" is not {\"domain\", \"code\", \"description\"}";
    }
  }
  std::string detail = problem ? std::string() : bodyTextOf(*event, "name");
  if (!problem && payload != nullptr) {
    if (const Value* amount = payload->find("event_revenue")) {
      detail += ", " + amount->description() + " " + bodyTextOf(*payload, "event_revenue_currency");
    }
  }
  if (!problem && event->find("action_name")) detail += ", " + bodyTextOf(*event, "action_name");
  check(request, "ad_network", problem, detail);
}

}  // namespace

// "TWE=" passes with four characters and one padding sign. "TW=E" fails because a letter follows
// the padding, "T===" because it has three padding signs, and "TWE" because its length is not a
// multiple of four. A line break fails as a character outside the alphabet.
bool SandboxRevenue::isBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0 || !(std::isalnum(c) || c == '+' || c == '/')) return false;
  }
  return padding <= 2;
}

void SandboxRevenue::inspect(SandboxRequest& request, const std::optional<std::string>& devKey) {
  // The inspectors dereference the body unconditionally and rely on this return. A request stopped
  // here gets no check, so answer() later refuses it as "not checked".
  if (!request.decodedBody) return;
  switch (request.endpoint) {
    case SandboxEndpoint::ValidatedPurchaseEvent: inspectPurchaseEvent(request); break;
    case SandboxEndpoint::ValidateAndLog: inspectValidateAndLog(request); break;
    case SandboxEndpoint::ReceiptValidation: inspectReceiptCheck(request, devKey); break;
    case SandboxEndpoint::AdRevenue:
    case SandboxEndpoint::AdImpression: inspectAdEvent(request); break;
    default: break;
  }
}

std::optional<SandboxAnswer> SandboxRevenue::answer(const SandboxRequest& request) {
  const bool receipt = request.endpoint == SandboxEndpoint::ReceiptValidation;
  if (!receipt && request.endpoint != SandboxEndpoint::ValidateAndLog) return std::nullopt;
  const SandboxCheck* verdict = request.check(receipt ? "receipt" : "purchase");
  // Asks whether "dev_key" failed rather than whether it passed, because that check exists only
  // when the app's key is known.
  const bool confirmed = verdict != nullptr && verdict->passed && !request.failed("dev_key");
  Value::Dictionary body;
  if (receipt) {
    body["status"] = confirmed ? 0 : 21002;
    if (confirmed) body["transaction_id"] = request.queryValue("tran_id").value_or("");
    // Only the exact text "true" gives "Sandbox"; a missing parameter or "1" gives "Production".
    body["environment"] = request.queryValue("sandbox") == "true" ? "Sandbox" : "Production";
  } else {
    body["result"] = confirmed;
    // Echoed with the type it arrived in, whether or not the purchase is confirmed.
    if (const Value* transaction = request.bodyValue("transaction_id")) body["transaction_id"] = *transaction;
  }
  if (!confirmed) body["error"] = verdict ? verdict->detail : std::string("not checked");
  const auto json = toJson(Value(std::move(body)));
  // A refusal also goes out with status 200; the client learns of it from the body.
  return SandboxAnswer::withStatus(200, json ? *json.text() : std::string("{}"));
}

}  // namespace trakelle
