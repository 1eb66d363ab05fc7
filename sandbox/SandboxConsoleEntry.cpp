/*
 * Turns one request the sandbox received into what is shown and kept of it: a dictionary with its
 * subject, answer, checks, steps, identifiers and consent, and a flat record built from that
 * dictionary. Small lookups at the top read the decoded body and accept a missing object, so the
 * code above them rarely has to test for absent fields. The main path gathers identifiers and
 * consent first, because the marks are judged from those two, and only then moves everything into
 * the result. The record reads its texts back out of the finished dictionary by key, so both carry
 * the same wording. Apart from the constant checklist, nothing is kept between calls.
 */
#include "SandboxConsoleEntry.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "SandboxPrivacy.h"
#include "SandboxTranscript.h"
#include "platform/data/Json.h"

namespace trakelle {

namespace {

// A value as a line of text: text as it is, numbers and booleans written out.
std::string textOf(const Value* value) {
  if (value == nullptr || value->isNull()) return "";
  if (const auto* text = value->getIf<std::string>()) return *text;
  if (value->isNumber() || value->isBool()) return value->description();
  // Lists and dictionaries end here as an empty text, which callers treat the same as a missing
  // field.
  return "";
}

// Keys are tried in the order given, and a JSON null counts as absent, so a later key can still
// answer. A null or non-dictionary object gives nullptr, which lets calls be nested, as in
// firstOf(firstOf(consent, {"tcf"}), {"tcstring"}), without a test in between.
const Value* firstOf(const Value* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr || !object->isDictionary()) return nullptr;
  for (const std::string_view key : keys) {
    if (const Value* found = object->find(key); found != nullptr && !found->isNull()) return found;
  }
  return nullptr;
}

// The key is chosen before the value is turned into text, so an empty string under an earlier key
// ends the search: {"event": "x", "eventName": ""} asked for eventName, then event, gives "".
std::string firstText(const Value* object, std::initializer_list<std::string_view> keys) {
  return textOf(firstOf(object, keys));
}

// A body that decoded to something other than a dictionary is treated as no body at all. The
// pointer leads into the request and must not outlive it.
const Value* bodyOf(const SandboxRequest& request) {
  return request.decodedBody && request.decodedBody->isDictionary() ? &*request.decodedBody : nullptr;
}

// Empty parts are skipped before the space is added, so a missing price leaves no gap: "coins",
// "", "USD" becomes "coins USD".
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// The first check that passed often says best what the request carried ("product …").
std::string describedByChecks(const SandboxRequest& request, std::string_view name) {
  // Failed checks of the same name are passed over, since their detail would tell what went wrong
  // rather than what was sent.
  for (const SandboxCheck& check : request.checks) {
    if (check.name == name && check.passed) return check.detail;
  }
  return "";
}

// Wall-clock time in the process's local time zone, as in "14:03:07.045". The zone is not written,
// which is why the entry also carries the epoch milliseconds.
std::string timeOf(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  // The broken-down time stops at whole seconds, so the milliseconds are taken from the time point
  // itself: 1045 ms since the epoch leaves 45, padded to "045".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03lld", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(millis));
  return buffer;
}

// The body is asked before the query string, so an id in the body wins when both carry one. Unlike
// the body lookup, the query loop goes on past a key with an empty value.
std::string installOf(const SandboxRequest& request) {
  const Value* body = bodyOf(request);
  if (auto uid = firstText(body, {"uid", "trakelle_id", "device_id", "customer_user_id_uid"}); !uid.empty()) {
    return uid;
  }
  for (const char* key : {"uid", "device_id", "trakelle_id"}) {
    if (auto value = request.queryValue(key); value && !value->empty()) return *value;
  }
  return "";
}

// Success and error reports arrive at the same endpoint and differ only in this subject. The test
// looks at the body alone, so callers check the endpoint first. subjectOf compares with the same
// literal, and the two must change together.
bool isSKANSuccess(const SandboxRequest& request) {
  return firstText(bodyOf(request), {"subject"}) == "sdk-cv-skan4-success-log";
}

// Coarse values as the platform names them.
Value skanValueOf(const SandboxRequest& request) {
  // Anything but a success report gives a null value, and so does a report whose fine value is
  // missing or not a number; a coarse value alone is not enough.
  if (request.endpoint != SandboxEndpoint::SKANErrorReport || !isSKANSuccess(request)) return Value();
  const Value* body = bodyOf(request);
  const Value* fine = firstOf(body, {"ucv_fine_value", "gcv_fine_value"});
  if (fine == nullptr || !fine->isNumber()) return Value();
  // The fine value stays a number and the coarse one is optional: a fine value of 12 with the
  // coarse value "low" gives {"fine": 12, "coarse": "low"}, and without the coarse value just
  // {"fine": 12}.
  Value::Dictionary value{{"fine", *fine}};
  if (auto coarse = firstText(body, {"ucv_coarse_value", "gcv_coarse_value"}); !coarse.empty()) {
    value["coarse"] = Value(coarse);
  }
  return Value(std::move(value));
}

// What a request with no checks is, and why the sandbox made none.
std::string whyNoChecks(const SandboxRequest& request) {
  // Empty as soon as one check exists, whether it passed or failed, so this text and a filled list
  // of checks never appear in the same entry.
  if (!request.checks.empty()) return "";
  if (request.endpoint == SandboxEndpoint::EmailClick) {
    return "no checks: this is the e-mail service's click link, not a request to the service; the sandbox "
           "only answers it as the e-mail service would (a redirect to its \"to\" link), and the link it opens "
           "is checked where the client resolves it";
  }
  return "no checks: the sandbox has nothing to verify in this kind of request";
}

// The personal and device identifiers a request carried, each with the value as shown.
Value::Array identifiersOf(const SandboxRequest& request, const std::vector<std::string>& knownKeys) {
  // The list can hold the same name several times: the body, its device_data and the query string
  // are each read, and nothing is merged. The names used here are plain labels, but "advertising
  // id" is also what marksOf looks for, so it has to be spelled alike in both.
  Value::Array found;
  const Value* body = bodyOf(request);
  const auto add = [&](std::string name, const Value* value) {
    if (value == nullptr || value->isNull()) return;
    // {"value": …, "type": "unhashed"} as the attribution requests spell the identifiers.
    const Value* inner = value->isDictionary() ? value->find("value") : value;
    std::string text = inner != nullptr ? textOf(inner) : "";
    // A list, such as several e-mail addresses, has no plain text form and is written as JSON
    // instead. Strings are left out of this step, so an empty one stays empty and is dropped
    // below.
    if (text.empty() && inner != nullptr && !inner->isString()) {
      if (const auto json = toJson(*inner)) text = *json.text();
    }
    if (text.empty()) return;
    // The text goes through shownText before it is stored, so the known developer keys are already
    // hidden in what later steps and the record see.
    found.push_back(
        Value(Value::Dictionary{{"name", std::move(name)}, {"value", SandboxTranscript::shownText(text, knownKeys)}}));
  };
  if (body != nullptr) {
    add("advertising id", firstOf(body, {"advertiserId", "idfa"}));
    add("vendor id", firstOf(body, {"vendorId", "idfv"}));
    add("e-mails", firstOf(body, {"user_emails"}));
    add("phone hash", firstOf(body, {"phone"}));
    add("customer user id", firstOf(body, {"appUID", "customer_user_id"}));
    add("IP-related", firstOf(body, {"tk_ip", "ip"}));
    // "name" is the device's name only beside the device fields it travels with.
    if (firstOf(body, {"systemname"}) != nullptr) add("device name", firstOf(body, {"name"}));
    add("Facebook anonymous id", firstOf(body, {"fb_anon_id"}));
    add("search-ads token", firstOf(body, {"asa_data"}));
    // Some requests nest the device's identifiers one level down, so they are looked up there as
    // well as at the top.
    if (const Value* device = firstOf(body, {"device_data"})) {
      add("advertising id", firstOf(device, {"idfa"}));
      add("vendor id", firstOf(device, {"idfv"}));
    }
    if (const Value* consent = firstOf(body, {"consent_data"})) {
      add("TC string", firstOf(firstOf(consent, {"tcf"}), {"tcstring"}));
    }
  }
  for (const auto& [key, name] : {std::pair{"idfa", "advertising id"}, std::pair{"advertiserId", "advertising id"},
                                  std::pair{"idfv", "vendor id"}, std::pair{"vendorId", "vendor id"}}) {
    if (auto value = request.queryValue(key); value && !value->empty()) {
      // The query gives a plain string, wrapped here so that the same helper can take it. The
      // wrapper is local to the loop, which is fine because the helper makes its own text from it
      // before returning.
      const Value text(*value);
      add(name, &text);
    }
  }
  return found;
}

// The consent state the request states it was sent under.
Value::Dictionary consentOf(const SandboxRequest& request) {
  // A fact the request does not state gets no key, so an empty dictionary means that the request
  // said nothing about consent.
  Value::Dictionary consent;
  const Value* body = bodyOf(request);
  if (body == nullptr) return consent;
  const Value* device = firstOf(body, {"device_data"});
  // The status at the top of the body wins over the one inside device_data, which is read only
  // when the first is missing or null. With no device_data the nested lookup simply finds nothing.
  if (const Value* att = firstOf(body, {"att_status"}); att != nullptr) {
    consent["tracking authorization"] = *att;
  } else if (const Value* deviceAtt = firstOf(device, {"att"}); deviceAtt != nullptr) {
    consent["tracking authorization"] = *deviceAtt;
  }
  if (const Value* data = firstOf(body, {"consent_data"})) {
    if (const Value* tcf = firstOf(data, {"tcf"})) {
      if (const Value* applies = firstOf(tcf, {"gdpr_applies"})) consent["TCF gdprApplies"] = *applies;
      if (const Value* tc = firstOf(tcf, {"tcstring"})) {
        consent["TC string"] = *tc;
        // The string is kept as sent, and its decoded purposes go beside it under their own key.
        // An empty string is not decoded and gets no such key.
        if (const auto* text = tc->getIf<std::string>(); text != nullptr && !text->empty()) {
          const auto core = SandboxPrivacy::decodeTCString(*text);
          std::string purposes;
          // A failed decode loops over an empty vector, so the list stays empty and the outcome is
          // settled below. Consents for 1, 3 and 4 read "1, 3, 4"; a string that decodes without
          // any consented purpose reads "none", which keeps it apart from one that does not
          // decode.
          for (const int purpose : core ? core->purposeConsents : std::vector<int>{}) {
            purposes += (purposes.empty() ? "" : ", ") + std::to_string(purpose);
          }
          consent["TC string purposes consented"] =
              core ? Value(purposes.empty() ? "none" : purposes) : Value("the string does not decode");
        }
      }
    }
    if (const Value* manual = firstOf(data, {"manual"})) consent["manual consent"] = *manual;
  }
  if (const Value* filter = firstOf(body, {"sharing_filter"})) consent["sharing filter"] = *filter;
  if (const Value* stopped = firstOf(body, {"istu"})) consent["stop switch used"] = *stopped;
  if (const Value* anonymous = firstOf(body, {"deviceTrackingDisabled"})) consent["anonymized"] = *anonymous;
  return consent;
}

// Where the client should not have sent an identifier under the state it reports. The
// advertising identifier comes only with authorization (status 3); before iOS 14 (-1) and
// where the framework is missing (-2, -3) the platform decides, so nothing is judged there.
// Everything else the client sends whatever the consent, and is shown without a judgement.
Value::Array marksOf(const Value::Array& identifiers, const Value::Dictionary& consent) {
  Value::Array marks;
  const auto att = consent.find("tracking authorization");
  // -1: no status stated (an optional here makes GCC's -O3 see a read of its empty value).
  std::int64_t status = -1;
  // A status that is present but does not read as an integer also ends as -1, and so leads to no
  // judgement.
  if (att != consent.end()) status = att->second.asInt64().value_or(-1);
  for (const Value& identifier : identifiers) {
    // The name is read without a null test, so every element must have one; identifiersOf gives
    // each entry both a name and a value.
    if (*identifier.find("name") != Value("advertising id")) continue;
    const std::string value = textOf(identifier.find("value"));
    // An identifier made only of zeros and dashes is what iOS hands out when tracking is not
    // allowed. It names no device, so sending it earns no mark.
    if (value.empty() || value.find_first_not_of("0-") == std::string::npos) continue;
    // The lower bound lets the unstated and the negative statuses through unjudged, and the upper
    // one lets 3 through. A status of 2 with a real identifier ends its mark with "(status 2)",
    // once for each place the identifier was found.
    if (status >= 0 && status <= 2) {
      marks.push_back(
          Value("advertising id sent while tracking is not authorized (status " + std::to_string(status) + ")"));
    }
  }
  return marks;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid.
// stepsOf writes the same texts out again as literals; a step renamed or added here must be
// changed there too, or the two no longer match.
const std::vector<std::string>& SandboxConsoleEntry::checklistSteps() {
  static const std::vector<std::string> steps{
      "first launch",
      "a later launch",
      "an in-app event",
      "purchase: validated purchase event",
      "purchase: validate and log",
      "ad revenue",
      "conversion data delivered",
      "deferred deep link",
      "direct deep link",
      "short link",
      "SKAN rules fetched",
      "SKAN value handed to the platform",
      "consent data present",
      "sharing filter",
      "uninstall registration",
      "remote configuration accepted",
  };
  return steps;
}

// Builds the line from whatever the request carries, leaving out most missing parts. The result is
// the raw text of the request: the caller that shows it, of(), passes it through shownText first.
std::string SandboxConsoleEntry::subjectOf(const SandboxRequest& request) {
  const Value* body = bodyOf(request);
  switch (request.endpoint) {
    case SandboxEndpoint::FirstLaunch: return "first launch";
    case SandboxEndpoint::Launch:
    case SandboxEndpoint::SearchAdsLaunch: {
      std::string subject = "launch";
      if (auto link = firstText(body, {"tk_deeplink", "link"}); !link.empty()) subject += ", opened by " + link;
      return subject;
    }
    case SandboxEndpoint::InAppEvent: return firstText(body, {"eventName", "event"});
    case SandboxEndpoint::ValidatedPurchaseEvent:
      return "purchase " + joined({firstText(body, {"product_identifier"}), firstText(body, {"price"}),
                                   firstText(body, {"currency"})});
    case SandboxEndpoint::ValidateAndLog:
      return "purchase " +
             joined({firstText(body, {"product_id"}), firstText(body, {"revenue"}), firstText(body, {"currency"})});
    case SandboxEndpoint::PurchaseValidation:
    case SandboxEndpoint::SubscriptionValidation:
    case SandboxEndpoint::ReceiptValidation: {
      // The purchase is described by the check that passed, not by the body. When no "purchase"
      // check passed, only the endpoint's name is left.
      auto described = describedByChecks(request, "purchase");
      return std::string(nameOf(request.endpoint)) + (described.empty() ? "" : ": " + described);
    }
    case SandboxEndpoint::AdRevenue:
    case SandboxEndpoint::AdImpression: {
      // {"ad_network": {"name": …, "payload": {"monetization_network": …, "event_revenue": …}}}
      const Value* network = firstOf(body, {"ad_network"});
      const Value* payload = firstOf(network, {"payload"});
      // The network named in the payload comes before the outer ad_network name, which is the
      // fallback. With "NetA", "0.01" and "USD" an ad revenue request reads "ad revenue NetA, 0.01
      // USD"; without any of them it is just "ad revenue".
      std::string name = firstText(payload, {"monetization_network"});
      if (name.empty()) name = firstText(network, {"name"});
      const std::string value = joined({firstText(payload, {"event_revenue", "revenue"}),
                                        firstText(payload, {"event_revenue_currency", "currency"})});
      std::string subject = std::string(nameOf(request.endpoint));
      if (!name.empty()) subject += " " + name;
      if (!value.empty()) subject += ", " + value;
      return subject;
    }
    case SandboxEndpoint::DeferredDeepLink: {
      const auto value = firstText(body, {"deep_link_value"});
      return "deferred deep link" + (value.empty() ? std::string() : ": " + value);
    }
    // A short link without an id parameter is shown by its path instead.
    case SandboxEndpoint::BrandedLink: return "short link " + request.queryValue("id").value_or(request.path);
    case SandboxEndpoint::EmailClick: return "e-mail click " + request.host + request.path;
    case SandboxEndpoint::SKANErrorReport: {
      const std::string subject = firstText(body, {"subject"});
      if (subject == "sdk-cv-skan4-success-log") {
        return "SKAN success report: fine " + firstText(body, {"ucv_fine_value", "gcv_fine_value"}) + ", coarse " +
               firstText(body, {"ucv_coarse_value", "gcv_coarse_value"});
      }
      // Three wordings share this endpoint: the success report above, a monitoring report that
      // carries an error, and any other subject as a plain error report. The error's name follows
      // when there is one.
      const std::string name = firstText(body, {"error_name"});
      return std::string(subject == "sdk-cv-skan4-error-log" ? "SKAN monitoring report with an error"
                                                             : "SKAN error report") +
             (name.empty() ? "" : ": " + name);
    }
    case SandboxEndpoint::ConversionValue:
      // A counter of 5 in the query reads "conversion value asked after 5 events"; without the
      // counter the line stops after "asked".
      return "conversion value asked" + (request.queryValue("iaecounter")
                                             ? " after " + *request.queryValue("iaecounter") + " events"
                                             : std::string());
    case SandboxEndpoint::Configuration: return "remote configuration";
    default: return std::string(nameOf(request.endpoint));
  }
}

// The endpoint proves at most one step, and the tests after the switch can add more. A first
// launch opened by a link, with consent data and a sharing filter, gives four. Endpoints without a
// case here still reach the consent and filter tests.
std::vector<std::string> SandboxConsoleEntry::stepsOf(const SandboxRequest& request) {
  std::vector<std::string> steps;
  const Value* body = bodyOf(request);
  switch (request.endpoint) {
    case SandboxEndpoint::FirstLaunch: steps.push_back("first launch"); break;
    case SandboxEndpoint::Launch: steps.push_back("a later launch"); break;
    case SandboxEndpoint::InAppEvent: steps.push_back("an in-app event"); break;
    case SandboxEndpoint::ValidatedPurchaseEvent: steps.push_back("purchase: validated purchase event"); break;
    case SandboxEndpoint::ValidateAndLog: steps.push_back("purchase: validate and log"); break;
    case SandboxEndpoint::AdRevenue: steps.push_back("ad revenue"); break;
    case SandboxEndpoint::ConversionData:
      // Being asked is not enough: the data counts as delivered only if the answer was 200. A
      // dropped answer has no status, and an empty optional does not equal 200.
      if (request.answerStatus == 200) steps.push_back("conversion data delivered");
      break;
    case SandboxEndpoint::DeferredDeepLink: steps.push_back("deferred deep link"); break;
    case SandboxEndpoint::BrandedLink: steps.push_back("short link"); break;
    case SandboxEndpoint::SKRules: steps.push_back("SKAN rules fetched"); break;
    case SandboxEndpoint::SKANErrorReport:
      // An error report sent to the same endpoint proves nothing about the value, so it adds no
      // step.
      if (isSKANSuccess(request)) steps.push_back("SKAN value handed to the platform");
      break;
    case SandboxEndpoint::UninstallRegistration: steps.push_back("uninstall registration"); break;
    case SandboxEndpoint::Configuration:
      if (request.answerStatus == 200) steps.push_back("remote configuration accepted");
      break;
    default: break;
  }
  if (request.endpoint == SandboxEndpoint::Launch || request.endpoint == SandboxEndpoint::FirstLaunch) {
    // A launch that carries the link the app was opened by.
    if (!firstText(body, {"tk_deeplink", "link"}).empty()) steps.push_back("direct deep link");
  }
  // These two depend on the body alone, so any kind of request can prove them. The key has to be
  // there with a value other than null; what the value holds is not looked at.
  if (firstOf(body, {"consent_data"}) != nullptr) steps.push_back("consent data present");
  if (firstOf(body, {"sharing_filter"}) != nullptr) steps.push_back("sharing filter");
  return steps;
}

// The keys of this dictionary are its contract: forRecord reads several of them back by name, and
// a key renamed only here would leave that field of the record empty without any error.
Value SandboxConsoleEntry::of(const SandboxRequest& request, const std::vector<std::string>& keys) {
  Value::Array checks;
  for (const SandboxCheck& check : request.checks) {
    checks.push_back(Value(Value::Dictionary{{"name", SandboxTranscript::shownText(check.name, keys)},
                                             {"passed", check.passed},
                                             {"detail", SandboxTranscript::shownText(check.detail, keys)}}));
  }
  // No status means that the connection was dropped without an answer. An answer held back before
  // it went out reads, for instance, "200 (held)".
  std::string answer = request.answerStatus ? std::to_string(*request.answerStatus) : "dropped";
  if (request.answerHeld) answer += " (held)";
  const auto [bodyTitle, body] = SandboxTranscript::shownBody(request, keys);
  Value::Array steps;
  for (std::string& step : stepsOf(request)) steps.push_back(Value(std::move(step)));
  // Identifiers and consent are kept in variables because the marks are worked out from both. They
  // are moved into the result further down, so marksOf has to run before that.
  Value::Array identifiers = identifiersOf(request, keys);
  Value::Dictionary consent = consentOf(request);
  Value::Array marks = marksOf(identifiers, consent);
  // The same instant as the "time" text, but independent of the time zone and carrying the date.
  const auto epochMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(request.receivedAt.time_since_epoch()).count();
  return Value(Value::Dictionary{
      {"sequence", static_cast<std::int64_t>(request.sequence)},
      {"time", timeOf(request.receivedAt)},
      {"epochMs", static_cast<std::int64_t>(epochMillis)},
      {"kind", std::string(nameOf(request.endpoint))},
      {"subject", SandboxTranscript::shownText(subjectOf(request), keys)},
      {"app", SandboxTranscript::shownText(request.appId.value_or(""), keys)},
      {"install", SandboxTranscript::shownText(installOf(request), keys)},
      {"session", SandboxTranscript::shownText(firstText(bodyOf(request), {"sessioncounter"}), keys)},
      {"method", SandboxTranscript::shownText(request.method, keys)},
      {"url", SandboxTranscript::shownURL(request, keys)},
      {"answer", answer},
      {"checks", Value(std::move(checks))},
      {"noChecks", whyNoChecks(request)},
      {"steps", Value(std::move(steps))},
      {"identifiers", Value(std::move(identifiers))},
      {"consent", Value(std::move(consent))},
      {"marks", Value(std::move(marks))},
      {"skan", skanValueOf(request)},
      {"bodyTitle", bodyTitle},
      {"body", body},
  });
}

SandboxRecord::Entry SandboxConsoleEntry::forRecord(const SandboxRequest& request,
                                                    const std::vector<std::string>& keys) {
  // The texts below come from the finished entry rather than the request, so the record gets them
  // with the developer keys already hidden.
  const Value entry = of(request, keys);
  SandboxRecord::Entry record;
  // Taken from the request, where it is still a number and needs no reading back from text.
  record.sequence = request.sequence;
  record.time = textOf(entry.find("time"));
  record.kind = textOf(entry.find("kind"));
  record.app = textOf(entry.find("app"));
  record.install = textOf(entry.find("install"));
  record.session = textOf(entry.find("session"));
  record.subject = textOf(entry.find("subject"));
  record.failed = !request.allChecksPassed();
  const auto json = toJson(entry);
  // If the entry cannot be written as JSON, an empty object stands in, so the field still parses
  // for whoever reads the record.
  record.json = json ? *json.text() : std::string("{}");
  return record;
}

}  // namespace trakelle
