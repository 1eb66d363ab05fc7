#pragma once

#include <cstdint>
#include <memory>

namespace trakelle {

class DispatchQueue;
class TKSDKHTTPClientDataSource;
class TKSDKHTTPClientProtocol;

// Makes the facade's HTTP client.
class TKSDKHTTPClientFactory {
 public:
  // The one kind of client there is.
  static constexpr std::int64_t kTypeDefault = 0;

  // A TrakelleHTTPClient for type 0; nothing for any other type.
  static std::shared_ptr<TKSDKHTTPClientProtocol> HTTPClientWithType(
      std::int64_t type, std::weak_ptr<TKSDKHTTPClientDataSource> dataSource,
      std::shared_ptr<DispatchQueue> responseQueue);

  TKSDKHTTPClientFactory() = delete;
};

}  // namespace trakelle
