#pragma once

#include <memory>

#include "platform/data/Value.h"

namespace trakelle {

class Device;

// Puts a device made from `profile` in the platform registry for the life of this object,
// then puts back the device that was there before. An empty profile is this machine with
// the stand-in defaults.
class ScopedDevice {
 public:
  explicit ScopedDevice(Value::Dictionary profile = {});
  ~ScopedDevice();
  ScopedDevice(const ScopedDevice&) = delete;
  ScopedDevice& operator=(const ScopedDevice&) = delete;

  const std::shared_ptr<Device>& device() const { return device_; }

 private:
  std::shared_ptr<Device> device_;
  std::shared_ptr<Device> previous_;
};

}  // namespace trakelle
