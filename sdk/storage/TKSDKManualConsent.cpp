/*
 * Turns the three consent answers into a keyed-archive object and back, and into text for display.
 * Writing and reading share the same field names, and the class name stored with them decides
 * whether an object is accepted at all.
 */
#include "storage/TKSDKManualConsent.h"

namespace trakelle {

namespace {
constexpr std::string_view kSubjectToGDPR = "isUserSubjectToGDPR";
constexpr std::string_view kDataUsage = "hasConsentForDataUsage";
constexpr std::string_view kAdsPersonalization = "hasConsentForAdsPersonalization";

// A field that is missing, or whose value does not read as a boolean, counts as a refusal.
bool answer(const Value::Dictionary& fields, std::string_view key) {
  const auto it = fields.find(key);
  return it != fields.end() && it->second.asBool().value_or(false);
}
}  // namespace

KeyedArchive::Object TKSDKManualConsent::archived() const {
  KeyedArchive::Object object{std::string(kClassName), {}};
  object.fields.emplace(std::string(kSubjectToGDPR), Value(isUserSubjectToGDPR));
  object.fields.emplace(std::string(kDataUsage), Value(hasConsentForDataUsage));
  object.fields.emplace(std::string(kAdsPersonalization), Value(hasConsentForAdsPersonalization));
  return object;
}

std::optional<TKSDKManualConsent> TKSDKManualConsent::fromArchived(const KeyedArchive::Object& object) {
  if (object.className != kClassName) return std::nullopt;
  // The values are matched by position, so their order must follow the struct's member
  // declarations; swapping two booleans would still compile.
  return TKSDKManualConsent{answer(object.fields, kSubjectToGDPR), answer(object.fields, kDataUsage),
                            answer(object.fields, kAdsPersonalization)};
}

std::string TKSDKManualConsent::description() const {
  const auto text = [](bool b) { return b ? "true" : "false"; };
  return std::string("<TKSDKManualConsent isUserSubjectToGDPR: ") + text(isUserSubjectToGDPR) +
         ", hasConsentForDataUsage: " + text(hasConsentForDataUsage) +
         ", hasConsentForAdsPersonalization: " + text(hasConsentForAdsPersonalization) + ">";
}

}  // namespace trakelle
