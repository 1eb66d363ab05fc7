#pragma once

#include <cstdint>
#include <memory>

#include "storage/TKSDKKeychainProtocol.h"

namespace trakelle {

struct TKSDKKeychainFactory {
  // 0: the device keychain (TrakelleKeychainWrapper), the one the client uses;
  // 1: the keychain that keeps nothing (TKSDKmacOSKeychain). Any other type: nothing.
  static std::shared_ptr<TKSDKKeychainProtocol> keychainWithType(std::int64_t type);

  TKSDKKeychainFactory() = delete;
};

}  // namespace trakelle
