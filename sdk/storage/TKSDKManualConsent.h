#pragma once

#include <optional>
#include <string>

#include "platform/data/KeyedArchive.h"

namespace trakelle {

// Consent the host gives by hand (instead of through a consent management platform):
// three answers, kept in the store as a keyed archive of this class.
struct TKSDKManualConsent {
  bool isUserSubjectToGDPR = false;
  bool hasConsentForDataUsage = false;
  bool hasConsentForAdsPersonalization = false;

  static constexpr std::string_view kClassName = "TKSDKManualConsent";

  KeyedArchive::Object archived() const;
  // Nothing unless the object is of this class; a missing answer reads as false.
  static std::optional<TKSDKManualConsent> fromArchived(const KeyedArchive::Object& object);

  std::string description() const;

  friend bool operator==(const TKSDKManualConsent&, const TKSDKManualConsent&) = default;
};

}  // namespace trakelle
