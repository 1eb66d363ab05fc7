#pragma once

#include "trakelle/Export.h"

namespace trakelle {

// Consent the app gives by hand, where it has no consent management platform writing the
// IAB TCF values: whether the GDPR applies to the user and, where it does, the user's two
// answers. The client keeps it across launches until the app gives another.
struct TRAKELLE_API TrakelleConsent {
  bool isUserSubjectToGDPR = false;
  bool hasConsentForDataUsage = false;
  bool hasConsentForAdsPersonalization = false;

  static TrakelleConsent forGDPRUser(bool hasConsentForDataUsage, bool hasConsentForAdsPersonalization) {
    return TrakelleConsent{true, hasConsentForDataUsage, hasConsentForAdsPersonalization};
  }
  static TrakelleConsent forNonGDPRUser() { return TrakelleConsent{}; }
};

}  // namespace trakelle
