#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URLHeaderFields.h"
#include "remoteconfig/TKSDKRCFetchResult.h"

namespace trakelle {

class TKSDKRCSettings;
class URLSession;
class URLSessionTask;
class URL;
class URLRequest;

// Downloads the configuration document from the content-delivery host, unless the last
// download is recent enough.
class TKSDKRCFetch {
 public:
  // Bodies beyond this are not configurations: the transfer fails before a parser sees it.
  static constexpr std::size_t kMaximumDocumentSize = 512 * 1024;
  static constexpr double kMaxAge = 86400;

  using Completion = std::function<void(TKSDKRCFetchResult result)>;

  // `host`: the base domain; `prefix`: put in front of the host label.
  TKSDKRCFetch(std::shared_ptr<TKSDKRCSettings> settings, std::string host, std::string prefix);
  ~TKSDKRCFetch();
  TKSDKRCFetch(const TKSDKRCFetch&) = delete;
  TKSDKRCFetch& operator=(const TKSDKRCFetch&) = delete;

  // The completion runs once, on the session's queue (at once for "no fetch needed").
  void fetchConfig(Completion completion);

  std::string generateServerURL(std::string_view CDNToken) const;
  static std::string generateCDNToken(std::string_view appleAppId, std::string_view devKey);
  static double cacheControlMaxAgeFromFields(const URLHeaderFields& fields);
  static std::optional<std::string> CDNConfigTTLFromHeaderFields(const URLHeaderFields& fields);
  static std::optional<std::string> CDNSignatureFromFields(const URLHeaderFields& fields);
  static std::optional<std::string> CDNCloudflareCacheStatus(const URLHeaderFields& fields);

  // Cancels what the old session runs and starts a new one.
  void recreateNetworkSession();
  std::shared_ptr<URLSession> currentNetworkSession() const;

 private:
  std::shared_ptr<URLSession> newFetchSession() const;

  std::shared_ptr<TKSDKRCSettings> settings_;
  std::string host_;
  std::string prefix_;
  mutable std::mutex mutex_;
  std::shared_ptr<URLSession> fetchSession_;
};

}  // namespace trakelle
