#include "platform/net/URLCurlHandles.h"

#include "platform/base/CryptoLibrary.h"

#include <cstdlib>
#include <mutex>

namespace trakelle::curl {

void ensureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    ensureCryptoLibrary();  // before libcurl readies it with its exit-time clean-up
    // Without it nothing in the client can talk HTTP; there is no sensible way to go on.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

bool append(Slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  // curl_slist_append returns the same head once the list exists.
  (void)list.release();
  list.reset(grown);
  return true;
}

}  // namespace trakelle::curl
