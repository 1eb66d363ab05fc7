/*
 * Hides the concrete client class behind the protocol; callers must test the pointer, since a type
 * other than 0 gives null.
 */
#include "transport/TKSDKHTTPClientFactory.h"

#include "transport/TrakelleHTTPClient.h"

namespace trakelle {

std::shared_ptr<TKSDKHTTPClientProtocol> TKSDKHTTPClientFactory::HTTPClientWithType(
    std::int64_t type, std::weak_ptr<TKSDKHTTPClientDataSource> dataSource,
    std::shared_ptr<DispatchQueue> responseQueue) {
  if (type != kTypeDefault) return nullptr;
  return std::make_shared<TrakelleHTTPClient>(std::move(dataSource), std::move(responseQueue));
}

}  // namespace trakelle
