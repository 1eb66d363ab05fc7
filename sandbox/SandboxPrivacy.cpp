/*
 * Checks the privacy parts of a decoded request body and leaves the results on the request as
 * checks and notes. The event and uninstall entry points look up body values and hand the consent,
 * filter and partner parts to checkers, each of which adds one check: a failure at the first
 * problem, or a pass whose detail sums up what was sent. The TCF branch also compares the sent
 * values with those read bit by bit from the TC string. The reinstall path works in stages (app,
 * key, body, signature) and stops at the first that fails.
 */
#include "SandboxPrivacy.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>

#include "platform/data/Json.h"
#include "platform/data/RegularExpression.h"
#include "platform/data/UnicodeText.h"

namespace trakelle {
namespace SandboxPrivacy {

namespace {

// The limit is inclusive and counts UTF-16 units of one partner's JSON: 1000 pass, 1001 fail.
constexpr std::size_t kMaxPartnerJSONLength = 1000;

// Only records a result and does not end an inspection. A checker that finds a problem has to
// return by itself afterwards, or a failed and a passed check of the same name would both be left.
void addCheck(SandboxRequest& request, std::string name, bool passed, std::string detail) {
  request.checks.push_back(SandboxCheck{std::move(name), passed, std::move(detail)});
}

// Gives the six-bit value of a base64url digit, or -1. The ranges join without gaps: 'A' is 0, 'a'
// is 26, '0' is 52. The "+", "/" and "=" of plain base64 give -1, so both callers refuse text that
// holds them.
int base64urlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Reads a string of '0' and '1' characters from the front, most significant bit first. A
// successful read moves the position on, so fields have to be taken in the order they are stored,
// including those whose value is not needed.
class BitReader {
 public:
  explicit BitReader(std::string bits) : bits_(std::move(bits)) {}
  std::optional<int> take(std::size_t count) {
    // A read past the end gives nothing and leaves the position where it was. The result is an
    // int, so at most 31 bits may be asked for at once.
    if (at_ + count > bits_.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 1) | (bits_[at_ + i] == '1' ? 1 : 0);
    at_ += count;
    return value;
  }
  std::optional<std::string> letters(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      // Each letter is six bits counted from 'A' as 0, so 4 and 13 give "EN". A value from 26 up
      // is no letter and fails the whole read; the bits taken until then stay consumed.
      const auto letter = take(6);
      if (!letter || *letter > 25) return std::nullopt;
      out.push_back(static_cast<char>('A' + *letter));
    }
    return out;
  }

 private:
  std::string bits_;
  std::size_t at_ = 0;
};

// Counts from the UTF-8 bytes without decoding them: a byte that is no continuation byte starts a
// character and counts one, and the lead byte of a four-byte sequence counts one more for its
// surrogate pair. A two-byte "é" gives 1, a four-byte emoji 2. The number goes out through `units`
// for comparing and is returned as text for messages.
std::string utf16Length(std::string_view text, std::size_t* units) {
  std::size_t count = 0;
  for (const unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++count;
    if ((byte & 0xF8) == 0xF0) ++count;
  }
  *units = count;
  return std::to_string(count);
}

// JSON text of any value, a lone number or text included.
std::string describe(const Value& value) {
  // The value is written as the only element of an array and the brackets are cut off again: 5
  // becomes "[5]" and then "5".
  const auto json = toJson(Value(Value::Array{value}));
  if (!json || json.text()->size() < 2) return "?";
  return json.text()->substr(1, json.text()->size() - 2);
}

// What a client sends for a name the host gave: 1 to 45 word characters of any script,
// lower-cased after the count. Lower-casing makes "i" and a combining dot of a capital
// dotted I, so that pair counts as the one character it was.
bool isPartnerIdentifier(std::string_view id) {
  // Compiled on the first call and shared by later ones. Without a usable pattern no identifier is
  // accepted.
  static const auto pattern = RegularExpression::make("^(?:i\\x{0307}|[\\d\\w_]){1,45}$");
  if (pattern == nullptr || !pattern->matchesWhole(id)) return false;
  // Passes only what lower-casing leaves unchanged: "partner_a" does, "Partner_A" does not. If
  // lower-casing gives nothing, the comparison fails as well.
  return UnicodeText::lowercased(id) == std::optional<std::string>(id);
}

// What a consent platform writes: base64url segments joined by ".". Anything else in the
// text did not come from the platform as it stands.
bool isTCStringText(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '.' || base64urlValue(c) >= 0; });
}

// "tcf": five values. The client passes the TC string on as the consent platform stored it,
// so a string the platform got wrong (malformed, version 1, another CMP or policy than its
// own keys) is noted, not held against the client; a string the client plainly changed
// (text no platform writes, one sent where the GDPR does not apply) fails.
std::optional<std::string> tcfProblem(const Value& tcf, std::string& summary, std::string& note) {
  // The returned text is the problem that fails the check; nothing means a pass, with `summary`
  // filled in. `note` is set only on a pass, so a failing "tcf" leaves none.
  const auto* entries = tcf.getIf<Value::Dictionary>();
  if (entries == nullptr) return "\"tcf\" is not an object";
  for (const char* key : {"cmp_sdk_id", "cmp_sdk_version", "policy_version", "gdpr_applies", "tcstring"}) {
    if (!entries->contains(key)) return std::string("\"tcf\" lacks \"") + key + "\"";
  }
  // The loop has shown that all five keys are there, so another size can only mean extra entries,
  // and the `at` calls below cannot miss.
  if (entries->size() != 5) return "\"tcf\" has entries beyond the five TCF values";
  const auto* tcString = entries->at("tcstring").getIf<std::string>();
  if (tcString == nullptr) return "\"tcstring\" is not text";
  const Value& gdpr = entries->at("gdpr_applies");
  const bool applies = (gdpr.isNumber() && gdpr.asDouble() == 1.0) || gdpr.asBool() == std::optional<bool>(true);
  // An empty TC string is accepted whether or not the GDPR applies; only text needs it to apply.
  if (!applies && !tcString->empty()) return "a TC string where the GDPR does not apply";
  summary = "tcf: cmp " + describe(entries->at("cmp_sdk_id")) + " version " + describe(entries->at("cmp_sdk_version")) +
            ", policy " + describe(entries->at("policy_version")) + ", gdpr " + describe(gdpr);
  if (tcString->empty()) {
    summary += ", no TC string";
    return std::nullopt;
  }
  if (!isTCStringText(*tcString)) return "\"tcstring\" holds characters no consent platform writes";
  // Reports no problem, so every `return passedOn(...)` below ends in a passed check with a note.
  // The first disagreement found is the one the note names.
  const auto passedOn = [&](const std::string& problem) {
    summary += ", TC string passed on as stored";
    note = "consent_data: the consent platform's TC string " + problem + "; the client passed it on as stored";
    return std::nullopt;
  };
  const auto core = decodeTCString(*tcString);
  if (!core) return passedOn("is not a version 2 TC string");
  // A sent value counts only if it is a number other than -1. Sent 10 against a decoded 12
  // disagrees, while -1 or a value that is not a number agrees with anything.
  const auto agrees = [&](const char* key, int decoded) {
    const Value& sent = entries->at(key);
    return !sent.isNumber() || sent.asDouble() == -1.0 || sent.asDouble() == static_cast<double>(decoded);
  };
  if (!agrees("cmp_sdk_id", core->cmpId)) return passedOn("names CMP " + std::to_string(core->cmpId));
  if (!agrees("cmp_sdk_version", core->cmpVersion)) {
    return passedOn("names CMP version " + std::to_string(core->cmpVersion));
  }
  if (!agrees("policy_version", core->policyVersion)) {
    return passedOn("names policy " + std::to_string(core->policyVersion));
  }
  summary += ", TC string v2 (" + core->consentLanguage + ", publisher " + core->publisherCountry + ")";
  return std::nullopt;
}

std::optional<std::string> manualProblem(const Value& manual, std::string& summary) {
  const auto* entries = manual.getIf<Value::Dictionary>();
  if (entries == nullptr) return "\"manual\" is not an object";
  const auto gdpr = entries->find("gdpr_applies");
  if (gdpr == entries->end() || !gdpr->second.isBool()) return "\"manual\" lacks a boolean \"gdpr_applies\"";
  const bool applies = *gdpr->second.asBool();
  // The loop holds two opposite rules: where the GDPR applies both settings must be present as
  // booleans, and where it does not neither may be present, whatever its type.
  for (const char* key : {"ad_user_data_enabled", "ad_personalization_enabled"}) {
    const auto it = entries->find(key);
    if (applies && (it == entries->end() || !it->second.isBool())) {
      return std::string("\"manual\" lacks \"") + key + "\"";
    }
    if (!applies && it != entries->end()) {
      return std::string("\"manual\" has \"") + key + "\" though the GDPR does not apply";
    }
  }
  summary = "manual: " + describe(manual);
  return std::nullopt;
}

void checkConsent(SandboxRequest& request, const Value& fragment) {
  const auto* entries = fragment.getIf<Value::Dictionary>();
  if (entries == nullptr || entries->empty()) {
    addCheck(request, "consent_data", false, "not a non-empty object");
    return;
  }
  std::string detail;
  // The first problem ends the check and drops the summaries gathered so far. A note from a "tcf"
  // entry already visited stays on the request even if a later entry fails.
  for (const auto& [key, value] : *entries) {
    std::string summary;
    std::optional<std::string> problem;
    if (key == "tcf") {
      std::string note;
      problem = tcfProblem(value, summary, note);
      if (!note.empty()) request.notes.push_back(std::move(note));
    } else if (key == "manual") {
      problem = manualProblem(value, summary);
    } else {
      problem = "unknown entry \"" + key + "\"";
    }
    if (problem) {
      addCheck(request, "consent_data", false, *problem);
      return;
    }
    detail += (detail.empty() ? "" : "; ") + summary;
  }
  addCheck(request, "consent_data", true, detail);
}

void checkSharingFilter(SandboxRequest& request, const Value& filter) {
  const auto* entries = filter.getIf<Value::Array>();
  if (entries == nullptr || entries->empty()) {
    addCheck(request, "sharing_filter", false, "not a non-empty array");
    return;
  }
  for (const Value& entry : *entries) {
    const auto* id = entry.getIf<std::string>();
    if (id == nullptr || !isPartnerIdentifier(*id)) {
      addCheck(request, "sharing_filter", false, describe(entry) + " is no lower-case partner identifier");
      return;
    }
    // "all" has to be the only element: ["all"] passes, while ["all", "all"] fails on its size
    // just as a mix with other partners does.
    if (*id == "all" && entries->size() != 1) {
      addCheck(request, "sharing_filter", false, "\"all\" beside other partners");
      return;
    }
  }
  addCheck(request, "sharing_filter", true, describe(filter));
}

void checkPartnerData(SandboxRequest& request, const Value& data) {
  const auto* partners = data.getIf<Value::Dictionary>();
  if (partners == nullptr || partners->empty()) {
    addCheck(request, "partner_data", false, "not a non-empty object");
    return;
  }
  std::string detail;
  for (const auto& [partner, info] : *partners) {
    if (!info.isDictionary()) {
      addCheck(request, "partner_data", false, "\"" + partner + "\" is not an object");
      return;
    }
    std::size_t units = 0;
    // Measures the value as `describe` writes it out again, so spacing in the body as sent does
    // not count. The limit holds for each partner by itself, not for their sum.
    const std::string length = utf16Length(describe(info), &units);
    if (units > kMaxPartnerJSONLength) {
      addCheck(request, "partner_data", false, "\"" + partner + "\" is " + length + " characters of JSON");
      return;
    }
    detail += (detail.empty() ? "" : ", ") + partner + " (" + length + " characters)";
  }
  addCheck(request, "partner_data", true, detail);
}

}  // namespace

std::optional<TCStringCore> decodeTCString(std::string_view tcString) {
  // Only the part before the first "." is decoded. Without a dot `find` gives npos and the whole
  // text is taken.
  const std::string_view core = tcString.substr(0, tcString.find('.'));
  // The core segment's fixed head alone is well over 100 bits.
  if (core.size() < 20) return std::nullopt;
  std::string bits;
  bits.reserve(core.size() * 6);
  for (const char c : core) {
    const int value = base64urlValue(c);
    if (value < 0) return std::nullopt;
    // Spreads each digit into six characters, high bit first: 'C' is 2 and becomes "000010", the
    // version field that a version 2 string starts with.
    for (int bit = 5; bit >= 0; --bit) bits.push_back(((value >> bit) & 1) != 0 ? '1' : '0');
  }
  BitReader reader(std::move(bits));
  TCStringCore decoded;
  const auto version = reader.take(6);
  if (!version || *version != 2) return std::nullopt;
  decoded.version = *version;
  // A date has 36 bits, more than `take` can return in an int, so each is read in two halves. The
  // values are not used, but the reader has to pass them to reach the CMP id at bit 78.
  if (!reader.take(18) || !reader.take(18) || !reader.take(18) || !reader.take(18)) return std::nullopt;  // two dates
  const auto cmpId = reader.take(12);
  const auto cmpVersion = reader.take(12);
  const auto screen = reader.take(6);
  auto language = reader.letters(2);
  const auto vendorList = reader.take(12);
  const auto policy = reader.take(6);
  const auto flags = reader.take(2);
  const auto specialFeatures = reader.take(12);
  const auto purposes = reader.take(24);
  const auto interests = reader.take(24);
  const auto treatment = reader.take(1);
  auto country = reader.letters(2);
  // One test covers all the reads above, so a field that failed midway cannot leave a half-filled
  // result. The head takes 213 bits, so a core of 20 to 35 characters passes the length test but
  // fails here.
  if (!cmpId || !cmpVersion || !screen || !language || !vendorList || !policy || !flags || !specialFeatures ||
      !purposes || !interests || !treatment || !country) {
    return std::nullopt;
  }
  // Purpose 1 is the highest of the 24 bits (shift 23) and purpose 24 the lowest (shift 0), so
  // 0xC00000 gives purposes 1 and 2.
  for (int purpose = 1; purpose <= 24; ++purpose) {
    if (((*purposes >> (24 - purpose)) & 1) != 0) decoded.purposeConsents.push_back(purpose);
  }
  decoded.cmpId = *cmpId;
  decoded.cmpVersion = *cmpVersion;
  decoded.policyVersion = *policy;
  decoded.consentLanguage = std::move(*language);
  decoded.publisherCountry = std::move(*country);
  return decoded;
}

std::string reinstallSignature(std::string_view currentDate, std::string_view appId, std::string_view uid,
                               std::string_view devKey) {
  // The parts are joined in this order with nothing between them: "1700000000", "id42" and "u1"
  // are signed as "1700000000id42u1". Another order or a separator would give a different digest.
  const std::string message = std::string(currentDate) + std::string(appId) + std::string(uid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), devKey.data(), static_cast<int>(devKey.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two lower-case digits per byte, high half first: 0x3F becomes "3f", and the 32 bytes of
  // SHA-256 become 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// A part that is missing from the body leaves no check, neither passed nor failed, so an event
// without privacy data is not marked down. The earlier installation's date gives only a note.
void inspectEventBody(SandboxRequest& request) {
  if (const Value* consent = request.bodyValue("consent_data")) checkConsent(request, *consent);
  if (const Value* filter = request.bodyValue("sharing_filter")) checkSharingFilter(request, *filter);
  if (const Value* data = request.bodyValue("partner_data")) checkPartnerData(request, *data);
  if (const Value* last = request.bodyValue("last_install_date")) {
    request.notes.push_back("reinstall: the earlier installation's date is " + describe(*last));
  }
}

void inspectUninstallRegistration(SandboxRequest& request) {
  const Value* token = request.bodyValue("devicetoken");
  const auto* text = token ? token->getIf<std::string>() : nullptr;
  // Two digits make a byte, so the length must be even: "0aff" passes as 2 bytes, while "0af" and
  // "0AFF" fail.
  const bool hex = text != nullptr && !text->empty() && text->size() % 2 == 0 &&
                   text->find_first_not_of("0123456789abcdef") == std::string::npos;
  addCheck(request, "devicetoken", hex,
           hex ? std::to_string(text->size() / 2) + " bytes as lower-case hexadecimal"
               : "missing or not lower-case hexadecimal of whole bytes");
  const Value* development = request.bodyValue("useDevelopment");
  // A missing "useDevelopment" counts as production. The environment is only noted and cannot fail
  // the request.
  const bool sandbox = development != nullptr && development->asBool() == std::optional<bool>(true);
  request.notes.push_back(std::string("uninstall measurement: ") +
                          (sandbox ? "the push sandbox (development builds)" : "the production push service"));
  if (const Value* consent = request.bodyValue("consent_data")) checkConsent(request, *consent);
}

void inspectReinstallDetection(SandboxRequest& request, const DevKeyLookup& devKeyFor) {
  const Value* appValue = request.bodyValue("app_id");
  const Value* uidValue = request.bodyValue("trakelle_id");
  const Value* dateValue = request.bodyValue("current_date");
  const auto* appId = appValue ? appValue->getIf<std::string>() : nullptr;
  if (appId == nullptr || !appId->starts_with("id")) {
    addCheck(request, "app", false, "the body names no app (\"app_id\" as \"id\" and the app id)");
    return;
  }
  // The lookup and the request use the id without its prefix, "42" for "id42", while the signature
  // below is computed over the body's full form. The two must not be swapped. It is set before the
  // lookup, so an unknown app is still named on the request.
  request.appId = appId->substr(2);
  const auto devKey = devKeyFor(*request.appId);
  addCheck(request, "app", devKey.has_value(),
           "app " + *request.appId + (devKey ? "" : " is not known to the sandbox"));
  if (!devKey) return;

  const auto* uid = uidValue ? uidValue->getIf<std::string>() : nullptr;
  // Refuses a fraction: 1700000000 passes, 1700000000.5 does not. The signature is computed over
  // whole seconds, and the conversion to an integer below would drop the rest unnoticed.
  const bool wholeDate = dateValue != nullptr && dateValue->isNumber() && dateValue->asDouble() &&
                         std::trunc(*dateValue->asDouble()) == *dateValue->asDouble();
  const Value* attribution = request.bodyValue("attribution");
  const auto* attributionEntries = attribution ? attribution->getIf<Value::Dictionary>() : nullptr;
  // Only the presence and type of the earlier date are checked; its value is no part of the signed
  // text.
  const bool hasLast = attributionEntries != nullptr && attributionEntries->contains("last_install_date") &&
                       attributionEntries->at("last_install_date").isNumber();
  if (uid == nullptr || !wholeDate || !hasLast) {
    addCheck(request, "body", false,
             "\"trakelle_id\" text, \"current_date\" whole seconds and "
             "\"attribution\".\"last_install_date\" a number expected");
    return;
  }
  // Goes through an integer so that the text holds plain digits, with no decimal point or exponent
  // that would change the digest.
  const std::string date = std::to_string(static_cast<long long>(*dateValue->asDouble()));
  // The header has to equal the computed text exactly, so the same digest in upper-case digits
  // does not match.
  const auto sent = request.header("signature");
  if (!sent) {
    addCheck(request, "signature", false, "no \"signature\" header");
  } else if (*sent != reinstallSignature(date, *appId, *uid, *devKey)) {
    addCheck(request, "signature", false, "does not match the body under the app's developer key");
  } else {
    addCheck(request, "signature", true, "HMAC-SHA256 of current date, app and UID under the app's developer key");
  }
}

}  // namespace SandboxPrivacy
}  // namespace trakelle
