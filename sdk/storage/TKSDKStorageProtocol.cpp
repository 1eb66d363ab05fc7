/*
 * Gives stores typed accessors built on the primitive getters and setters that a concrete store
 * such as TKSDKAppGroupStorage overrides. Most accessors tie one key to one primitive; the rest
 * add an encoding, namely keyed archives for consent and dictionaries, an offset for the tracking
 * status and a shared step for counters. A setter given no value passes the absence on, which the
 * app-group store treats as removal. Archiving failures are silent and leave the stored value
 * unchanged.
 */
#include "storage/TKSDKStorageProtocol.h"

#include "platform/data/KeyedArchive.h"
#include "storage/TKSDKStorageKeys.h"

namespace trakelle {

namespace {
// Shifts the tracking status on its way into the store and back out. Status 0 is kept as 255 and
// status 3 as 258, so a bare 0 in the store cannot be mistaken for status 0: it reads back as
// -255.
constexpr std::int64_t kTrackingStatusOffset = 255;

// Stored numbers come from a file; arithmetic on them wraps rather than overflows.
std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
}  // namespace

void TKSDKStorageProtocol::archive(const Value& object, std::string_view key) {
  auto data = KeyedArchive::archivedData(object);
  // An object that cannot be archived leaves the earlier value under the key.
  if (!data) return;
  setObject(Value(std::move(*data)), key);
}

// Accepts two stored forms, a plain dictionary or the bytes archive() writes, and gives nothing
// for other types or bytes that do not decode.
std::optional<Value::Dictionary> TKSDKStorageProtocol::unarchiveForKey(std::string_view key) {
  auto stored = objectForKey(key);
  if (!stored) return std::nullopt;
  // Moving out is fine because `stored` is a local object that ends with this call.
  if (auto* dictionary = stored->getIf<Value::Dictionary>()) return std::move(*dictionary);
  const auto* data = stored->getIf<Value::Data>();
  if (data == nullptr) return std::nullopt;
  // Names the classes a stored dictionary may be built from; a new kind of nested value would need
  // its class added.
  auto decoded = KeyedArchive::unarchivedValue(*data, {KeyedArchive::kDictionaryClass, KeyedArchive::kStringClass,
                                                       KeyedArchive::kNumberClass, KeyedArchive::kNullClass});
  if (!decoded) return std::nullopt;
  // The archive's top object may also be a string, number or null, and those count as no
  // dictionary.
  if (auto* dictionary = decoded->getIf<Value::Dictionary>()) return std::move(*dictionary);
  return std::nullopt;
}

void TKSDKStorageProtocol::setLastSessionDuration(double seconds) {
  setDouble(seconds, TKSDKStorageKey::LastSessionDuration);
}
double TKSDKStorageProtocol::lastSessionDuration() { return doubleForKey(TKSDKStorageKey::LastSessionDuration); }

void TKSDKStorageProtocol::setPreviousResponseStatusCode(std::int64_t statusCode) {
  setInteger(statusCode, TKSDKStorageKey::SKS2SPreviousResponseCode);
}
std::int64_t TKSDKStorageProtocol::previousResponseStatusCode() {
  return integerForKey(TKSDKStorageKey::SKS2SPreviousResponseCode);
}

void TKSDKStorageProtocol::setSKConversionValue(std::int64_t value) {
  setInteger(value, TKSDKStorageKey::SKAdConversionValue);
}
std::int64_t TKSDKStorageProtocol::skConversionValue() { return integerForKey(TKSDKStorageKey::SKAdConversionValue); }

void TKSDKStorageProtocol::setPreviousSKError(std::optional<std::string> error) {
  setString(std::move(error), TKSDKStorageKey::SKAdConversionError);
}
std::optional<std::string> TKSDKStorageProtocol::previousSKError() {
  return stringForKey(TKSDKStorageKey::SKAdConversionError);
}

// No consent deletes the entry, so manualConsentData() then finds nothing, which differs from a
// stored consent whose three answers are false.
void TKSDKStorageProtocol::setConsentData(std::optional<TKSDKManualConsent> consent) {
  if (!consent) {
    removeKey(TKSDKStorageKey::ConsentData);
    return;
  }
  auto data = KeyedArchive::archivedData(consent->archived());
  if (!data) return;
  setObject(Value(std::move(*data)), TKSDKStorageKey::ConsentData);
}

std::optional<TKSDKManualConsent> TKSDKStorageProtocol::manualConsentData() {
  const auto stored = objectForKey(TKSDKStorageKey::ConsentData);
  // `data` points into `stored`, so `stored` has to stay in scope until the decoding below is
  // done.
  const auto* data = stored ? stored->getIf<Value::Data>() : nullptr;
  if (data == nullptr) return std::nullopt;
  // Two checks guard the result: the archive must yield an object for this class name, and
  // fromArchived must accept it.
  auto object = KeyedArchive::unarchivedObject(*data, TKSDKManualConsent::kClassName);
  if (!object) return std::nullopt;
  return TKSDKManualConsent::fromArchived(*object);
}

void TKSDKStorageProtocol::setPreviousS2SMessage(std::optional<std::string> message) {
  setString(std::move(message), TKSDKStorageKey::SKAdPreviousS2SMessage);
}
std::optional<std::string> TKSDKStorageProtocol::previousS2SMessage() {
  return stringForKey(TKSDKStorageKey::SKAdPreviousS2SMessage);
}

void TKSDKStorageProtocol::setSKRules(std::optional<Value::Dictionary> rules) {
  setDictionary(std::move(rules), TKSDKStorageKey::SKRules);
}
std::optional<Value::Dictionary> TKSDKStorageProtocol::skRules() { return dictionaryForKey(TKSDKStorageKey::SKRules); }

// True as long as no first launch date is stored. Code that needs the answer on a first launch has
// to ask before that date is written.
bool TKSDKStorageProtocol::shouldResolveDDL() { return !stringForKey(TKSDKStorageKey::FirstLaunchDate).has_value(); }

// Uses the InstallTimestamp key; FirstLaunchDate is a separate entry, so setting this does not
// change shouldResolveDDL().
std::optional<std::string> TKSDKStorageProtocol::TrakelleFirstLaunchTimestamp() {
  return stringForKey(TKSDKStorageKey::InstallTimestamp);
}
void TKSDKStorageProtocol::setTrakelleFirstLaunchTimestamp(std::optional<std::string> timestamp) {
  setString(std::move(timestamp), TKSDKStorageKey::InstallTimestamp);
}

std::optional<std::string> TKSDKStorageProtocol::SKPreviousUpdateConversionValueStatus() {
  return stringForKey(TKSDKStorageKey::SKPreviousUpdateConversionValueStatus);
}
void TKSDKStorageProtocol::setSKPreviousUpdateConversionValueStatus(std::optional<std::string> status) {
  setString(std::move(status), TKSDKStorageKey::SKPreviousUpdateConversionValueStatus);
}

std::optional<std::string> TKSDKStorageProtocol::SKS2SPreviousResponseTime() {
  return stringForKey(TKSDKStorageKey::SKS2SPreviousResponseTime);
}
void TKSDKStorageProtocol::setSKS2SPreviousResponseTime(std::optional<std::string> time) {
  setString(std::move(time), TKSDKStorageKey::SKS2SPreviousResponseTime);
}

std::optional<std::string> TKSDKStorageProtocol::SKS2SPreviousUpdateTime() {
  return stringForKey(TKSDKStorageKey::SKS2SPreviousUpdateTime);
}
void TKSDKStorageProtocol::setSKS2SPreviousUpdateTime(std::optional<std::string> time) {
  setString(std::move(time), TKSDKStorageKey::SKS2SPreviousUpdateTime);
}

bool TKSDKStorageProtocol::ARSSentDecryptRequest() { return boolForKey(TKSDKStorageKey::ARSSentDecryptRequest); }
void TKSDKStorageProtocol::setARSSentDecryptRequest(bool sent) {
  setBool(sent, TKSDKStorageKey::ARSSentDecryptRequest);
}

// Undoes the offset added by the setter below; the two must change together, and values already on
// devices carry the 255.
std::int64_t TKSDKStorageProtocol::previousTrackingAuthorizationStatus() {
  return wrappingAdd(integerForKey(TKSDKStorageKey::PreviousTrackingAuthorizationStatus), -kTrackingStatusOffset);
}
void TKSDKStorageProtocol::setPreviousTrackingAuthorizationStatus(std::int64_t status) {
  setInteger(wrappingAdd(status, kTrackingStatusOffset), TKSDKStorageKey::PreviousTrackingAuthorizationStatus);
}

// Returns the new count, not the old one: a stored 4 becomes 5 and 5 is returned. At the largest
// int64 the count wraps to the smallest instead of overflowing.
std::int64_t TKSDKStorageProtocol::incrementCounter(std::string_view key) {
  const std::int64_t next = wrappingAdd(integerForKey(key), 1);
  setInteger(next, key);
  return next;
}

std::int64_t TKSDKStorageProtocol::launchCnt() { return integerForKey(TKSDKStorageKey::Counter); }
std::int64_t TKSDKStorageProtocol::incrementLaunchCnt() { return incrementCounter(TKSDKStorageKey::Counter); }
std::int64_t TKSDKStorageProtocol::inAppCnt() { return integerForKey(TKSDKStorageKey::InAppCounter); }
std::int64_t TKSDKStorageProtocol::incrementInAppCnt() { return incrementCounter(TKSDKStorageKey::InAppCounter); }
std::int64_t TKSDKStorageProtocol::adRevenueCnt() { return integerForKey(TKSDKStorageKey::AdRevenueCounter); }
std::int64_t TKSDKStorageProtocol::incrementAdRevenueCnt() {
  return incrementCounter(TKSDKStorageKey::AdRevenueCounter);
}
std::int64_t TKSDKStorageProtocol::adImpressionCnt() { return integerForKey(TKSDKStorageKey::AdImpressionCounter); }
std::int64_t TKSDKStorageProtocol::incrementAdImpressionCnt() {
  return incrementCounter(TKSDKStorageKey::AdImpressionCounter);
}
// Unlike the other counters, this reads one ahead of the store. With 4 stored it gives 5;
// incrementSessionCnt() then stores and returns 5, after which this gives 6. Use the increment's
// own result for the session just counted.
std::int64_t TKSDKStorageProtocol::sessionCnt() {
  return wrappingAdd(integerForKey(TKSDKStorageKey::RealLaunchCounter), 1);
}
std::int64_t TKSDKStorageProtocol::incrementSessionCnt() {
  return incrementCounter(TKSDKStorageKey::RealLaunchCounter);
}

}  // namespace trakelle
