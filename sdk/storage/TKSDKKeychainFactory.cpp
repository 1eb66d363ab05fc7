/*
 * Makes a keychain object for a numeric type; each successful call builds a new one, and callers
 * must expect null.
 */
#include "storage/TKSDKKeychainFactory.h"

#include "storage/TKSDKmacOSKeychain.h"
#include "storage/TrakelleKeychainWrapper.h"

namespace trakelle {

std::shared_ptr<TKSDKKeychainProtocol> TKSDKKeychainFactory::keychainWithType(std::int64_t type) {
  switch (type) {
    case 0: return std::make_shared<TrakelleKeychainWrapper>();
    case 1: return std::make_shared<TKSDKmacOSKeychain>();
    default: return nullptr;
  }
}

}  // namespace trakelle
