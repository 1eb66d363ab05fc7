#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/data/Value.h"
#include "storage/TKSDKManualConsent.h"

namespace trakelle {

class TKSDKStorageProtocol;
class UserDefaults;

// The consent the requests carry: the IAB TCF values a consent management platform keeps
// in the app's standard user defaults (read only when the host turned collection on), and
// the consent the host gave by hand (kept in the store).
//
// The TCF values are read when a request is built, so a decision the user makes on the
// platform's screen reaches the very next request.
class TKDMAService {
 public:
  // The user-defaults keys the consent platform writes.
  static constexpr std::string_view kCmpSdkIDKey = "IABTCF_CmpSdkID";
  static constexpr std::string_view kCmpSdkVersionKey = "IABTCF_CmpSdkVersion";
  static constexpr std::string_view kPolicyVersionKey = "IABTCF_PolicyVersion";
  static constexpr std::string_view kGdprAppliesKey = "IABTCF_gdprApplies";
  static constexpr std::string_view kTCStringKey = "IABTCF_TCString";
  // A TC string longer than this is not a consent record but a broken platform: it would
  // ride along in every request, so it is left out (logged) instead.
  static constexpr std::size_t kMaxTCStringLength = 64 * 1024;

  // `defaults`: the store the consent platform writes to; nothing means the platform's
  // standard user defaults at the time of each read.
  explicit TKDMAService(std::shared_ptr<TKSDKStorageProtocol> storage,
                        std::shared_ptr<UserDefaults> defaults = nullptr);

  void setShouldCollectConsentData(bool shouldCollect);
  bool shouldCollectConsentData() const { return shouldCollectConsentData_.load(); }

  void setManualConsentData(std::optional<TKSDKManualConsent> consent);
  std::optional<TKSDKManualConsent> getDMAManualData() const;

  // The five TCF values; nothing while collection is off.
  std::optional<Value::Dictionary> getDMAAutomaticData() const;
  // {"tcf": ..., "manual": ...} with whichever applies; nothing when neither does.
  std::optional<Value> getDMAData() const;

  // The stored value, or -1 for nothing.
  static Value valueIfExistForObject(const std::optional<Value>& object);

 private:
  std::shared_ptr<UserDefaults> defaults() const;

  const std::shared_ptr<TKSDKStorageProtocol> storage_;
  const std::shared_ptr<UserDefaults> defaults_;
  std::mutex writeMutex_;
  std::atomic<bool> shouldCollectConsentData_{false};
};

}  // namespace trakelle
