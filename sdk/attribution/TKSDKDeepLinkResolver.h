#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "facade/api/TKSDKComponents.h"

namespace trakelle {

class TKSDKAttributionClient;
class TKSDKLinkResolution;
class TrakelleDeepLinkResult;

// Unified deep linking: the deferred deep link of a new install (asked once, when the app
// first sets its deep-link delegate) and the intake of links that open the app, each
// queued for resolution in the network buffer with the link it came with.
class TKSDKDeepLinkResolver : public TKSDKDeepLinkComponent,
                              public std::enable_shared_from_this<TKSDKDeepLinkResolver> {
 public:
  explicit TKSDKDeepLinkResolver(std::weak_ptr<TKSDKAttributionClient> state);

  // Any thread. No link clears the opening link (after a launch took its parameters).
  void setDeepLinkAndResolve(std::optional<std::string> link, std::int64_t handlerType) override;
  // Serial queue, after the delegate was stored.
  void didSetDeepLinkDelegate() override;
  // Serial queue: a deferred request that waited for the key and the id may go now.
  void didSetAppIdentity() override;
  // The caller's thread; nothing reaches the launch request.
  void performOnAppAttribution(std::optional<std::string> link) override;

  // True when the deep-link delegate takes results; it then hears of this one on the main
  // queue.
  static bool willResolveDeepLink(const std::weak_ptr<TKSDKAttributionClient>& state,
                                  const std::shared_ptr<const TrakelleDeepLinkResult>& result);

  // The deferred request's "tk_sig": the body's timestamp followed by the developer key,
  // under the developer key.
  static std::string deferredSignature(std::string_view timestamp, std::string_view devKey);
  // "yyyy-MM-dd'T'HH:mm:ss.SSS" in UTC.
  static std::string requestTimestamp(double secondsSince1970);

 private:
  void resolveDeferred(std::uint64_t timeoutMillis);

  std::weak_ptr<TKSDKAttributionClient> state_;
  std::shared_ptr<TKSDKLinkResolution> resolution_;
  std::atomic<bool> deferredAsked_{false};
  std::atomic<bool> waitingForAppIdentity_{false};
  // Serial queue only: links that arrived, and the latest whose parameters were stored.
  std::uint64_t linksArrived_ = 0;
  std::uint64_t linksStored_ = 0;
};

}  // namespace trakelle
