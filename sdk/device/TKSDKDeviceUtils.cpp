#include "device/TKSDKDeviceUtils.h"

#include <cmath>
#include <ctime>

#include "platform/device/Device.h"
#include "platform/base/Platform.h"

namespace trakelle {

namespace {

// 2021-01-12 00:00:00 UTC and 2021-02-15 00:00:00 UTC.
constexpr double kSKRulesReleaseDate = 1610409600;
constexpr double kConversionValuesReleaseDate = 1613347200;

// "yyyy-MM-dd_HHmmssZ" with the POSIX locale, in the device's time zone.
std::optional<std::string> dateText(double secondsSince1970) {
  // Rounds down rather than towards zero, so a time before 1970 stays in its own second: -0.5
  // becomes -1, not 0.
  const auto seconds = static_cast<std::time_t>(std::floor(secondsSince1970));
  ::tzset();  // localtime_r need not notice a changed time zone by itself
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H%M%S%z", &local);
  // strftime answers 0 when the text does not fit, and the buffer's content is then undefined.
  // Time 0 in UTC gives "1970-01-01_000000+0000".
  if (length == 0) return std::nullopt;
  return std::string(text, length);
}

}  // namespace

std::string TKSDKDeviceUtils::readMobileCountryCode() { return "999"; }

std::string TKSDKDeviceUtils::readMobileNetworkCode() { return "99"; }

std::string TKSDKDeviceUtils::readCurrentRadioAccessTechnology() { return "tk_restricted"; }

bool TKSDKDeviceUtils::isWifiAvailable() { return false; }

std::string TKSDKDeviceUtils::freeDiskspace() { return "999/9999"; }

bool TKSDKDeviceUtils::isNotSKANSupportedPlatform() { return false; }

std::string TKSDKDeviceUtils::deviceOrientation() {
  switch (Platform::device()->orientation()) {
    case DeviceOrientation::Portrait:
    case DeviceOrientation::PortraitUpsideDown: return "p";
    case DeviceOrientation::LandscapeLeft: return "ll";
    case DeviceOrientation::LandscapeRight: return "lr";
    case DeviceOrientation::FaceUp: return "fu";
    case DeviceOrientation::FaceDown: return "fd";
    default: return "unknown";
  }
}

bool TKSDKDeviceUtils::isVPNConnected() {
  const auto settings = Platform::device()->proxySettings();
  const auto scoped = settings.find("__SCOPED__");
  if (scoped == settings.end() || !scoped->second.isDictionary()) return false;
  // Only the interface names count, and a match anywhere in the name is enough: "utun3" contains
  // "tun" and answers true, while "en0" matches none of the four.
  for (const auto& [interface, unused] : *scoped->second.getIf<Value::Dictionary>()) {
    for (const char* tunnel : {"tap", "tun", "ipsec", "ppp"}) {
      if (interface.find(tunnel) != std::string::npos) return true;
    }
  }
  return false;
}

std::optional<std::string> TKSDKDeviceUtils::fileModificationDate() {
  static const auto& date = *new std::optional<std::string>([]() -> std::optional<std::string> {
    const auto modified = Platform::device()->temporaryDirectoryModificationDate();
    if (!modified) return std::nullopt;
    return dateText(*modified);
  }());
  return date;
}

std::int64_t TKSDKDeviceUtils::releaseDateMatchWith(std::optional<double> installDate) {
  // No date compares as the same date, so it passes both gates.
  const bool skRules = !installDate || *installDate >= kSKRulesReleaseDate;
  const bool conversionValues = !installDate || *installDate >= kConversionValuesReleaseDate;
  // The two bits are independent: an install at 1611000000 lies between the dates and gives 4, an
  // earlier one than both gives 0, and a later one or no date gives 6.
  return (skRules ? kReleaseDateSKRules : 0) | (conversionValues ? kReleaseDateConversionValues : 0);
}

Value::Dictionary TKSDKDeviceUtils::touchAttributesWithUITouch(const std::optional<Value>& object) {
  const auto touch = object ? Touch::fromValue(*object) : std::nullopt;
  if (!touch) return Value::Dictionary{{"error", "Parsing failed due to invalid input in 'tk_touch_obj'"}};
  // Narrowed before the comparison with zero below, so the test sees the same value that would be
  // sent.
  const auto force = static_cast<float>(touch->force);
  return Value::Dictionary{
      {"loc", Value::Dictionary{{"x", static_cast<float>(touch->x)}, {"y", static_cast<float>(touch->y)}}},
      {"rad", static_cast<float>(touch->majorRadius)},
      {"pf", force == 0 ? Value(-1) : Value(force)},
  };
}

bool TKSDKDeviceUtils::isJailbrokenWithSkipAdvancedJailbreakValidation(bool skipAdvancedJailbreakValidation) {
  return Platform::device()->looksModified(skipAdvancedJailbreakValidation);
}

bool TKSDKDeviceUtils::isDebuggerAttached() {
  // Attaching or detaching a debugger after the first call does not change the answer.
  static const bool attached = Platform::device()->isDebuggerAttached();
  return attached;
}

}  // namespace trakelle
