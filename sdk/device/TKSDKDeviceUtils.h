#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

// The device operations of TrakelleUtils, which derives from this struct: network,
// orientation, disk, VPN, install-date gate, file date, touches and the integrity probes.
// Several answer fixed placeholders instead of reading the device; those values are part
// of the request format. Stateless and callable from any thread; the values computed once
// per process are noted.
struct TKSDKDeviceUtils {
  // Placeholders: the carrier and the radio are never read.
  static std::string readMobileCountryCode();
  static std::string readMobileNetworkCode();
  static std::string readCurrentRadioAccessTechnology();
  static bool isWifiAvailable();
  static std::string freeDiskspace();
  static bool isNotSKANSupportedPlatform();

  // "p" for either portrait, "ll" / "lr" for landscape left / right, "fu" / "fd" for face
  // up / down, "unknown" for anything else.
  static std::string deviceOrientation();

  // True when a scoped proxy setting is kept for a tunnel interface: its name contains
  // "tap", "tun", "ipsec" or "ppp".
  static bool isVPNConnected();

  // The modification date of the app's temporary directory as date text
  // ("yyyy-MM-dd_HHmmssZ", the device's time zone); nothing when it cannot be read.
  // Computed once per process.
  static std::optional<std::string> fileModificationDate();

  // Which date-gated requests an installation made at `installDate` (seconds since 1970)
  // may send: bit 4 from 2021-01-12 00:00 UTC on (SKAN rules), bit 2 from 2021-02-15 00:00
  // UTC on (server-side conversion values). No date passes both.
  static std::int64_t releaseDateMatchWith(std::optional<double> installDate);
  static constexpr std::int64_t kReleaseDateSKRules = 4;
  static constexpr std::int64_t kReleaseDateConversionValues = 2;

  // {"loc": {"x", "y"}, "rad", "pf"} of a platform touch (Touch's Value form), where "pf" is
  // the integer -1 for a touch without force; {"error": ...} for anything else.
  static Value::Dictionary touchAttributesWithUITouch(const std::optional<Value>& touch);

  // Whether the device looks modified (see Device::looksModified); the switch skips the
  // more expensive checks.
  static bool isJailbrokenWithSkipAdvancedJailbreakValidation(bool skipAdvancedJailbreakValidation);
  // Whether a debugger was attached when first asked; decided once per process.
  static bool isDebuggerAttached();

  TKSDKDeviceUtils() = delete;
};

}  // namespace trakelle
