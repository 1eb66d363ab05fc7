#include "privacy/TKDMAService.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/storage/UserDefaults.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {

constexpr std::int64_t kAbsent = -1;

// What the platform wrote is outside input. Numbers and texts are passed on as stored (the
// service reads both); anything else (a date, bytes, a collection) has no place in a
// consent record and would make the request body unwritable, so it counts as absent.
std::optional<Value> storedScalar(const UserDefaults& defaults, std::string_view key) {
  auto value = defaults.objectForKey(key);
  if (!value) return std::nullopt;
  if (value->isNumber() || value->isString() || value->isBool()) return value;
  tklog("[DMA] `%@` ignored: not a number or a text", key);
  return std::nullopt;
}

// The platform keeps a stored true as the number 1, so it counts as one.
bool isNumberEqualToOne(const std::optional<Value>& value) {
  if (!value) return false;
  if (value->isBool()) return value->asBool().value_or(false);
  return value->isNumber() && value->asDouble() == 1.0;
}

}  // namespace

TKDMAService::TKDMAService(std::shared_ptr<TKSDKStorageProtocol> storage, std::shared_ptr<UserDefaults> defaults)
    : storage_(std::move(storage)), defaults_(std::move(defaults)) {}

std::shared_ptr<UserDefaults> TKDMAService::defaults() const {
  return defaults_ ? defaults_ : Platform::standardUserDefaults();
}

void TKDMAService::setShouldCollectConsentData(bool shouldCollect) {
  std::lock_guard guard(writeMutex_);
  shouldCollectConsentData_.store(shouldCollect);
}

void TKDMAService::setManualConsentData(std::optional<TKSDKManualConsent> consent) {
  tklog("[DMA] Set manual consent data: %@\n", consent ? consent->description() : std::string("(null)"));
  storage_->setConsentData(consent);
}

std::optional<TKSDKManualConsent> TKDMAService::getDMAManualData() const { return storage_->manualConsentData(); }

Value TKDMAService::valueIfExistForObject(const std::optional<Value>& object) {
  return object ? *object : Value(kAbsent);
}

std::optional<Value::Dictionary> TKDMAService::getDMAAutomaticData() const {
  if (!shouldCollectConsentData()) return std::nullopt;
  const auto store = defaults();
  if (!store) return std::nullopt;
  const auto gdprApplies = storedScalar(*store, kGdprAppliesKey);
  // The TC string speaks for the user only where the GDPR applies.
  std::string tcString;
  if (isNumberEqualToOne(gdprApplies)) {
    if (const auto stored = store->objectForKey(kTCStringKey)) {
      const auto* text = stored->getIf<std::string>();
      if (text == nullptr) {
        tklog("[DMA] `%@` ignored: not a text", kTCStringKey);
      } else if (text->size() > kMaxTCStringLength) {
        tklog("[DMA] `%@` ignored: %zd bytes, more than %zd", kTCStringKey, text->size(), kMaxTCStringLength);
      } else {
        tcString = *text;
      }
    }
  }
  return Value::Dictionary{
      {"cmp_sdk_id", valueIfExistForObject(storedScalar(*store, kCmpSdkIDKey))},
      {"cmp_sdk_version", valueIfExistForObject(storedScalar(*store, kCmpSdkVersionKey))},
      {"policy_version", valueIfExistForObject(storedScalar(*store, kPolicyVersionKey))},
      {"gdpr_applies", valueIfExistForObject(gdprApplies)},
      {"tcstring", std::move(tcString)},
  };
}

std::optional<Value> TKDMAService::getDMAData() const {
  Value::Dictionary fragment;
  if (auto tcf = getDMAAutomaticData(); tcf && !tcf->empty()) fragment["tcf"] = std::move(*tcf);
  if (const auto manual = getDMAManualData()) {
    Value::Dictionary entry{{"gdpr_applies", manual->isUserSubjectToGDPR}};
    if (manual->isUserSubjectToGDPR) {
      entry["ad_user_data_enabled"] = manual->hasConsentForDataUsage;
      entry["ad_personalization_enabled"] = manual->hasConsentForAdsPersonalization;
    }
    fragment["manual"] = std::move(entry);
  }
  if (fragment.empty()) return std::nullopt;
  return Value(std::move(fragment));
}

}  // namespace trakelle
