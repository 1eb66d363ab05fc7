/*
 * Swaps the registry's device and later restores the previous one, so nested scopes must end in
 * reverse order.
 */
#include "support/ScopedDevice.h"

#include "platform/device/Device.h"
#include "platform/base/Platform.h"

namespace trakelle {

ScopedDevice::ScopedDevice(Value::Dictionary profile)
    : device_(Device::withProfile(std::move(profile))), previous_(Platform::device()) {
  Platform::setDevice(device_);
}

ScopedDevice::~ScopedDevice() { Platform::setDevice(previous_); }

}  // namespace trakelle
