/*
 * Judges one recorded request and leaves the verdict on the request itself, as a list of named
 * checks that passed or failed with a detail text. inspect() drives it: it resolves the app to its
 * developer key, decrypts the body where the endpoint calls for it, parses the result into
 * decodedBody, then runs the checks that belong to the endpoint. The helpers share no state but
 * the request, so order matters: the key must be known before decryption, and decodedBody must be
 * set before the body checks run. A failed step is recorded as a check rather than returned as an
 * error, and later steps that depend on it are skipped.
 */
#include "SandboxInspector.h"

#include "SandboxRevenue.h"
#include "SandboxSKAN.h"

#include <cstdint>
#include <span>

#include "SandboxPrivacy.h"
#include "platform/data/Json.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleAES128Crypto.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

using Status = TrakelleAES128Crypto::Status;

// A 16-character digest part followed by the flag word: 14 template characters at two hex digits
// each make 28, and 16 + 28 = 44. A change to the template or the digest part has to change this
// total too.
constexpr std::size_t kChecksumLength = 44;
constexpr std::size_t kDigestPartLength = 16;
// Each '?' holds a '0' or '1'; the other characters must appear exactly as written. decodeFlagWord
// reads the flags by their position here, so the two must change together.
constexpr std::string_view kFlagWordTemplate = "s?&d?&j?&c?&d?";

// Checks are appended in call order, and nothing merges two with the same name.
void addCheck(SandboxRequest& request, std::string name, bool passed, std::string detail) {
  request.checks.push_back(SandboxCheck{std::move(name), passed, std::move(detail)});
}

// Decides whether inspect() looks for the app in the query or path. Signed endpoints are covered
// by the default branch. An endpoint that names its app inside the body must give false here and
// resolve it after parsing, as checkExceptionUpload does.
bool namesAnApp(SandboxEndpoint endpoint) {
  switch (endpoint) {
    case SandboxEndpoint::ConversionData:
    case SandboxEndpoint::Statistics:
    case SandboxEndpoint::RemoteDebug:
    case SandboxEndpoint::RemoteDebugV2:
    case SandboxEndpoint::UninstallRegistration:
    case SandboxEndpoint::ReceiptValidation:
    case SandboxEndpoint::DeferredDeepLink:
    case SandboxEndpoint::SKRules:
    case SandboxEndpoint::ConversionValue: return true;
    default: return isSignedEndpoint(endpoint);
  }
}

// Bodies that must be a JSON object for the request to mean anything.
bool needsJSONBody(const SandboxRequest& request) {
  // For these endpoints an empty body is itself a failure, so the answer is true whatever the
  // headers say.
  if (isSignedEndpoint(request.endpoint) || request.endpoint == SandboxEndpoint::Statistics ||
      request.endpoint == SandboxEndpoint::UninstallRegistration) {
    return true;
  }
  // Elsewhere the client's own claim decides: a non-empty body sent with a content type containing
  // "json" has to parse. The search is case-sensitive.
  const auto type = request.header("Content-Type");
  return type && type->find("json") != std::string::npos && !request.body.empty();
}

// The app id as the request spells it: the "app_id" query value, or the last path segment
// for the endpoints that carry it in the path.
std::optional<std::string> namedAppId(const SandboxRequest& request) {
  if (auto fromQuery = request.queryValue("app_id")) return fromQuery;
  if (request.endpoint == SandboxEndpoint::ConversionData || request.endpoint == SandboxEndpoint::DeferredDeepLink) {
    // A path ending in "/app/123" gives "123". A trailing slash gives an empty name, which
    // inspect() reports as naming no app.
    return request.path.substr(request.path.rfind('/') + 1);
  }
  return std::nullopt;
}

// Some endpoints put "id" in front of the app id; the sandbox knows apps by their bare id.
std::optional<std::string> resolveApp(SandboxRequest& request, const std::string& named,
                                      const SandboxInspector::DevKeyLookup& devKeyFor) {
  // The name is tried as sent first, so an app registered with a leading "id" is found before the
  // prefix is dropped. Otherwise "id123" is looked up as "123", and appId records whichever form
  // matched.
  if (auto key = devKeyFor(named)) {
    request.appId = named;
    return key;
  }
  if (named.starts_with("id") && named.size() > 2) {
    if (auto key = devKeyFor(std::string_view(named).substr(2))) {
      request.appId = named.substr(2);
      return key;
    }
  }
  // appId is set even for an unknown app, because the callers dereference it to build the failure
  // text.
  request.appId = named;
  return std::nullopt;
}

// Turns the status that decrypt() got back into the check's detail; any status without a case of
// its own is reported as a key that does not fit.
std::string decryptionFailure(Status status) {
  switch (status) {
    case Status::MalformedPayload: return "not an encrypted payload (ciphertext, IV and salt)";
    case Status::KeyDerivationFailed: return "the key could not be derived from the app's developer key";
    default: return "does not decrypt with the app's developer key";
  }
}

// Fills request.plaintext only on success. inspect() tests that field before parsing, so a failed
// decryption yields this one check and no misleading "not JSON" after it.
void decrypt(SandboxRequest& request, const std::optional<std::string>& devKey) {
  if (!devKey) {
    addCheck(request, "decryption", false, "not attempted: no developer key for this app");
    return;
  }
  Status status = Status::Success;
  const std::span payload(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size());
  const auto plaintext = TrakelleAES128Crypto::decrypt(payload, *devKey, &status);
  if (!plaintext) {
    addCheck(request, "decryption", false,
             decryptionFailure(status) + " (" + std::to_string(request.body.size()) + " bytes)");
    return;
  }
  request.plaintext.emplace(plaintext->begin(), plaintext->end());
  addCheck(request, "decryption", true,
           std::to_string(request.body.size()) + " bytes, " + std::to_string(plaintext->size()) + " decrypted");
}

// Sets decodedBody only for a JSON object, which is what lets later checks treat it as a
// dictionary. The text is the decrypted plaintext or the raw body, as inspect() chooses.
void parseBody(SandboxRequest& request, std::string_view text) {
  const bool required = needsJSONBody(request);
  auto parsed = parseJson(text);
  if (parsed && parsed.value()->isDictionary()) {
    request.decodedBody = std::move(*parsed.value());
    if (required) {
      addCheck(request, "body", true, "JSON object with " + std::to_string(request.decodedBody->size()) + " entries");
    }
    return;
  }
  // A body that was not required to be JSON may be anything, so failing to parse adds no check and
  // just leaves decodedBody unset.
  if (!required) return;
  if (text.empty()) {
    addCheck(request, "body", false, "empty");
  } else if (parsed) {
    addCheck(request, "body", false, "JSON, but not an object");
  } else {
    addCheck(request, "body", false, "not JSON: " + parsed.error()->message);
  }
}

// The field name is a parameter because endpoints spell it differently ("dev_key" or "devkey"),
// while the check is always recorded as "dev_key".
void checkDevKey(SandboxRequest& request, std::string_view field, const std::optional<std::string>& devKey) {
  // Without a key the "app" check has already failed, and there is nothing to compare with.
  if (!devKey) return;
  const Value* sent = request.bodyValue(field);
  if (sent == nullptr) {
    addCheck(request, "dev_key", false, "\"" + std::string(field) + "\" missing");
  } else if (!sent->isString() || *sent->getIf<std::string>() != *devKey) {
    addCheck(request, "dev_key", false, "\"" + std::string(field) + "\" is not the app's developer key");
  } else {
    addCheck(request, "dev_key", true, "the app's developer key");
  }
}

std::string describeFlags(const TKSDKChecksum::SanityFlags& flags) {
  const auto bit = [](bool flag) { return flag ? "1" : "0"; };
  return std::string("flags: simulator ") + bit(flags.isSimulator) + ", development build " + bit(flags.isDevBuild) +
         ", jailbroken " + bit(flags.isJailBroken) + ", counter valid " + bit(flags.isCounterValid) + ", debugger " +
         bit(flags.isDebuggerAttached);
}

// Recomputes the checksum from the parsed body and compares it with the one sent. The device flags
// that went into it are known only to the client, so they are read out of the received value and
// fed back into the calculation. Needs decodedBody to be set.
void checkChecksum(SandboxRequest& request) {
  const Value* sent = request.bodyValue("cksm_v2");
  if (sent == nullptr || !sent->isString()) {
    addCheck(request, "cksm_v2", false, sent == nullptr ? "missing" : "not text");
    return;
  }
  const std::string& checksum = *sent->getIf<std::string>();
  // Tested before the length so that the fallback gets its own explanation, whatever its size.
  if (checksum == contract::kFallbackChecksum) {
    addCheck(request, "cksm_v2", false, "the fallback value: the client could not compute its checksum");
    return;
  }
  if (checksum.size() != kChecksumLength) {
    addCheck(
        request, "cksm_v2", false,
        std::to_string(kChecksumLength) + " characters expected, " + std::to_string(checksum.size()) + " received");
    return;
  }
  // Skips the 16 digest characters; the 28 that remain are the flag word.
  const auto flags = SandboxInspector::decodeFlagWord(std::string_view(checksum).substr(kDigestPartLength));
  if (!flags) {
    addCheck(request, "cksm_v2", false, "the state-flag word does not decode");
    return;
  }
  // The service checks the request against the client version the request says built it.
  const std::string version = request.queryValue("buildnumber").value_or(std::string(contract::kSDKVersion));
  const auto expected =
      TKSDKChecksum::calculateV2ValueForParameters(*request.decodedBody->getIf<Value::Dictionary>(), version, *flags);
  if (!expected) {
    addCheck(request, "cksm_v2", false, "cannot be recomputed from the body's values");
  } else if (*expected != checksum) {
    addCheck(request, "cksm_v2", false, "expected " + *expected + ", received " + checksum);
  } else {
    addCheck(request, "cksm_v2", true, describeFlags(*flags));
  }
}

void checkReference(SandboxRequest& request) {
  const Value* sent = request.bodyValue("ref");
  if (sent == nullptr) {
    addCheck(request, "ref", false, "missing");
  } else if (!sent->isString() || *sent->getIf<std::string>() != contract::kChecksumReference) {
    addCheck(request, "ref", false, "not the agreed reference value");
  } else {
    addCheck(request, "ref", true, "the agreed reference value");
  }
}

// The exception manager names the app inside the body and signs the body with the app's
// developer key in the "Authorization" header.
void checkExceptionUpload(SandboxRequest& request, const SandboxInspector::DevKeyLookup& devKeyFor) {
  // Both steps can come up empty: deviceInfo may be absent, or present without an app_id. Either
  // ends in the same failed check.
  const Value* info = request.bodyValue("deviceInfo");
  const Value* app = info != nullptr ? info->find("app_id") : nullptr;
  if (app == nullptr || !app->isString() || app->size() == 0) {
    addCheck(request, "app", false, "\"deviceInfo\".\"app_id\" missing");
    return;
  }
  const auto devKey = resolveApp(request, *app->getIf<std::string>(), devKeyFor);
  addCheck(request, "app", devKey.has_value(),
           devKey ? "app " + *request.appId : "app " + *request.appId + " is not known to the sandbox");
  // Without a key no HMAC can be computed, so the authorization and record checks are left out.
  if (!devKey) return;
  const auto sent = request.header("Authorization");
  // Computed over the body bytes as received, not over decodedBody: writing the JSON out again
  // could change spacing or key order, and with them the HMAC.
  const std::string expected = TrakelleUtils::hmacSHA256(request.body, *devKey);
  if (!sent) {
    addCheck(request, "authorization", false, "missing");
  } else if (*sent != expected) {
    addCheck(request, "authorization", false, "not the HMAC of the body under the app's developer key");
  } else {
    addCheck(request, "authorization", true, "HMAC of the body under the app's developer key");
  }
  const Value* records = request.bodyValue("excs");
  addCheck(
      request, "exceptions", records != nullptr && records->isArray() && records->size() > 0,
      records != nullptr && records->isArray() ? std::to_string(records->size()) + " records" : "\"excs\" missing");
}

// Uploaded log lines may quote requests, and those carry the developer key: it must arrive
// masked, as the console shows it.
void checkLogLinesMasked(SandboxRequest& request, const std::optional<std::string>& devKey) {
  // Stops at the first offending line, so one upload adds a single "log lines" check. An empty
  // list passes with 0 lines.
  const Value* lines = request.bodyValue("data");
  if (lines == nullptr || !lines->isArray()) {
    addCheck(request, "log lines", false, "\"data\" missing or not a list");
    return;
  }
  std::size_t count = 0;
  for (const Value& line : *lines->getIf<Value::Array>()) {
    const auto* text = line.getIf<std::string>();
    if (text == nullptr) {
      addCheck(request, "log lines", false, "a line that is not text");
      return;
    }
    // The empty() test matters because searching for an empty string succeeds in any text, which
    // would flag every line.
    if (devKey && !devKey->empty() && text->find(*devKey) != std::string::npos) {
      addCheck(request, "log lines", false, "a line shows the developer key unmasked");
      return;
    }
    ++count;
  }
  addCheck(request, "log lines", true, std::to_string(count) + " lines, the developer key masked");
}

// Accepts lowercase digits only, so 'c' gives 12 and 'C' gives -1, which makes decodeFlagWord
// reject the word.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Undoes the hex and the alternating XOR mask, checking each character against the template as it
// goes. Any mismatch gives nothing, so a result means the whole word had the expected shape.
std::optional<TKSDKChecksum::SanityFlags> SandboxInspector::decodeFlagWord(std::string_view word) {
  // The exact length keeps word[2 * i + 1] in range: the last index read is 2 * 13 + 1 = 27.
  if (word.size() != kFlagWordTemplate.size() * 2) return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < kFlagWordTemplate.size(); ++i) {
    const int high = hexDigit(word[2 * i]);
    const int low = hexDigit(word[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The mask depends on the position of the decoded character, not of the hex digit: digits 0
    // and 1 share the even mask, digits 2 and 3 the odd one.
    const unsigned mask = i % 2 == 0 ? contract::kFlagWordEvenMask : contract::kFlagWordOddMask;
    // The digits "3a" give (3 << 4) | 10 = 58 before the mask is applied.
    const char c = static_cast<char>(((high << 4) | low) ^ mask);
    const char expected = kFlagWordTemplate[i];
    if (expected == '?' ? (c != '0' && c != '1') : c != expected) return std::nullopt;
    decoded.push_back(c);
  }
  TKSDKChecksum::SanityFlags flags;
  // Indexes 1, 4, 7, 10 and 13 are the '?' places of the template. 'd' occurs twice there, so
  // position, not letter, tells the development build from the debugger.
  flags.isSimulator = decoded[1] == '1';
  flags.isDevBuild = decoded[4] == '1';
  flags.isJailBroken = decoded[7] == '1';
  flags.isCounterValid = decoded[10] == '1';
  flags.isDebuggerAttached = decoded[13] == '1';
  return flags;
}

// Expects a request whose endpoint, headers and body are already filled in. devKey stays empty
// when the endpoint names no app here or the app is unknown, and the helpers below each handle
// that case.
void SandboxInspector::inspect(SandboxRequest& request, const DevKeyLookup& devKeyFor) {
  std::optional<std::string> devKey;
  if (namesAnApp(request.endpoint)) {
    const auto named = namedAppId(request);
    if (!named || named->empty()) {
      addCheck(request, "app", false, "the request names no app");
    } else {
      devKey = resolveApp(request, *named, devKeyFor);
      addCheck(request, "app", devKey.has_value(),
               devKey ? "app " + *request.appId : "app " + *request.appId + " is not known to the sandbox");
    }
  }

  if (isEncryptedEndpoint(request.endpoint)) {
    decrypt(request, devKey);
    if (request.plaintext) parseBody(request, *request.plaintext);
  } else if (!request.body.empty() || needsJSONBody(request)) {
    parseBody(request, request.body);
  }
  // Runs before the early return, so it also sees requests whose body did not decode to an object.
  SandboxSKAN::inspect(request, devKey, devKeyFor);
  // Everything below reads decodedBody; checkChecksum dereferences it without testing.
  if (!request.decodedBody) return;

  if (isSignedEndpoint(request.endpoint)) {
    checkDevKey(request, "dev_key", devKey);
    checkChecksum(request);
    checkReference(request);
    SandboxPrivacy::inspectEventBody(request);
  } else if (request.endpoint == SandboxEndpoint::Statistics) {
    checkDevKey(request, "devkey", devKey);
  } else if (request.endpoint == SandboxEndpoint::UninstallRegistration) {
    checkDevKey(request, "devkey", devKey);
    SandboxPrivacy::inspectUninstallRegistration(request);
  } else if (request.endpoint == SandboxEndpoint::ReinstallDetection) {
    SandboxPrivacy::inspectReinstallDetection(request, devKeyFor);
  } else if (request.endpoint == SandboxEndpoint::ExceptionManager) {
    checkExceptionUpload(request, devKeyFor);
  } else if (request.endpoint == SandboxEndpoint::RemoteDebug || request.endpoint == SandboxEndpoint::RemoteDebugV2) {
    checkLogLinesMasked(request, devKey);
  }
  // Reached for every endpoint with a decoded body, after the checks of its own branch.
  SandboxRevenue::inspect(request, devKey);
}

}  // namespace trakelle
