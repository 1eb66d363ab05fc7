#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/TKSDKEventOptions.h"

namespace trakelle {

// Who the device and its system are, as requests describe them. Read from the platform
// device (Platform::device()) on every call; callable from any thread.
struct TKSDKDevice {
  static std::string model();
  // The device's name is never read: it is personal.
  static std::string name();
  static std::string systemName();
  static std::string systemVersion();
  static std::string localizedModel();
  // Uppercase UUID text; nothing when the device gives none.
  static std::optional<std::string> identifierForVendor();
  // "%.6f" of the main screen's brightness.
  static std::string screenBrightness();
  static std::optional<std::string> bundleIdentifier();

  // Whether a request goes to the tracking domain: the user authorised tracking (status 3),
  // the request is one of the kinds allowed there, and the system is new enough.
  static bool isEventForTrackingDomain(TKSDKEventOptions options, std::int64_t attStatus);
  // iOS 17.0 or later.
  static bool isTrackingOS();

  TKSDKDevice() = delete;
};

}  // namespace trakelle
