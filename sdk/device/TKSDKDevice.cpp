/*
 * Answers questions about the device and the app by asking the platform layer on each call, with
 * no state of its own. The name and the localized model are fixed texts. The routing check
 * combines the caller's authorization status and request bits with the system version.
 */
#include "device/TKSDKDevice.h"

#include "platform/app/Bundle.h"
#include "platform/device/Device.h"
#include "platform/data/Format.h"
#include "platform/base/Platform.h"

namespace trakelle {

namespace {
constexpr std::int64_t kTrackingAuthorized = 3;
constexpr OperatingSystemVersion kTrackingOSVersion{17, 0, 0};
}  // namespace

std::string TKSDKDevice::model() { return Platform::device()->model(); }

std::string TKSDKDevice::name() { return "tk_restricted"; }

std::string TKSDKDevice::systemName() { return Platform::device()->systemName(); }

std::string TKSDKDevice::systemVersion() { return Platform::device()->systemVersion(); }

std::string TKSDKDevice::localizedModel() { return "iPhone"; }

std::optional<std::string> TKSDKDevice::identifierForVendor() { return Platform::device()->identifierForVendor(); }

std::string TKSDKDevice::screenBrightness() { return formatString("%.6f", Platform::device()->screenBrightness()); }

std::optional<std::string> TKSDKDevice::bundleIdentifier() {
  const auto bundle = Platform::mainBundle();
  return bundle ? bundle->bundleIdentifier() : std::nullopt;
}

bool TKSDKDevice::isEventForTrackingDomain(TKSDKEventOptions options, std::int64_t attStatus) {
  // One shared bit is enough: a first launch, 0x1900, meets the mask 0x9500 in 0x1100 and passes,
  // while an in-app event, 0x80, gives 0. The system version is asked last, only when the other
  // two tests pass.
  return attStatus == kTrackingAuthorized && (options & TKSDKEventMaskTrackingDomain) != 0 && isTrackingOS();
}

bool TKSDKDevice::isTrackingOS() { return Platform::device()->isOperatingSystemAtLeastVersion(kTrackingOSVersion); }

}  // namespace trakelle
