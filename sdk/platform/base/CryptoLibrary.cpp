#include "platform/base/CryptoLibrary.h"

#include <openssl/crypto.h>

#include <mutex>

namespace trakelle {

void ensureCryptoLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only the base (tens of microseconds): configuration and providers still load on
    // first use, but the clean-up is decided by this first call.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  });
}

}  // namespace trakelle
