#pragma once

#include <string>

namespace trakelle {

// The date texts stored on the device and sent in request bodies: "yyyy-MM-dd_HHmmssZ"
// (e.g. "2023-11-14_221320+0000") in the device's time zone, with digits and signs as the
// POSIX locale writes them whatever the user's locale. The service parses these texts,
// so their form never changes.
struct TKSDKDateFormatting {
  // Seconds since 1970; fractions of a second are dropped. Empty only when the date is
  // beyond what the system calendar can represent.
  static std::string dateText(double secondsSince1970);

  TKSDKDateFormatting() = delete;
};

}  // namespace trakelle
