#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/Value.h"

namespace trakelle {

class DispatchQueue;
class TKSDKBuffer;
class TKSDKHTTPClientProtocol;
class TKSDKPerformance;
class TKSDKRouter;
class TKSDKStorageProtocol;
class TKSDKiAdClient;
struct TrakelleDeepLinkDelegate;
struct TrakelleLibDelegate;

// What attribution (the install's result, the deferred deep link and the links that open
// the app) may read and set of the client. The facade implements it; attribution holds it
// weakly, since the facade owns attribution. Any thread: every read and write goes through
// the facade's lock.
class TKSDKAttributionClient {
 public:
  // The configuration one request or one link reads, copied at once so that its parts
  // agree with each other.
  struct Settings {
    std::string devKey;
    std::string appleAppID;
    std::shared_ptr<const TKSDKRouter> route;
    bool disableIDFVCollection = false;
    std::optional<std::string> currentDeviceLanguage;
    std::optional<std::vector<std::string>> sharingFilter;
    // The app's extra parameters for links that contain this text.
    std::optional<std::string> containsString;
    std::map<std::string, std::string> queryParameters;
    // The e-mail services' click-tracking hosts and the app's own branded-link hosts.
    std::vector<std::string> resolveDeepLinkURLs;
    std::vector<std::string> waypathCustomDomains;
  };

  // The collaborators, built with the client and never replaced.
  struct Services {
    std::shared_ptr<DispatchQueue> serial;
    std::shared_ptr<TKSDKStorageProtocol> storage;
    std::shared_ptr<TKSDKHTTPClientProtocol> httpClient;
    std::shared_ptr<TKSDKiAdClient> iAdClient;
    std::shared_ptr<TKSDKBuffer> networkBuffer;
    // Serial queue only (the timing marks are not locked).
    std::shared_ptr<TKSDKPerformance> performance;
  };

  virtual ~TKSDKAttributionClient() = default;

  virtual Settings attributionSettings() const = 0;
  virtual Services attributionServices() const = 0;

  virtual std::string devKey() const = 0;
  virtual std::string appleAppID() const = 0;
  virtual bool isStopped() const = 0;
  virtual std::shared_ptr<const TKSDKRouter> route() const = 0;
  // Milliseconds the deferred deep link may take, and whether its answer stays unreported.
  virtual std::uint64_t deepLinkTimeout() const = 0;
  virtual bool skipDDLResult() const = 0;
  // This installation's UID.
  virtual std::string trakelleUID() const = 0;

  // The app's delegates, held weakly by the client: nothing once the app let them go.
  virtual std::shared_ptr<TrakelleLibDelegate> libDelegate() const = 0;
  virtual std::shared_ptr<TrakelleDeepLinkDelegate> deepLinkDelegate() const = 0;

  // The link that opened the app, as the next launch reports it; nothing clears it.
  virtual void setOpeningLink(std::optional<std::string> link) = 0;
  // A resolved link's parameters, for the next launch; answers the search paths the app
  // set, which a push's link records.
  virtual std::vector<std::vector<std::string>> setLinkParameters(Value::Dictionary parameters) = 0;
  // The redirections an e-mail link took, for the HTTP client to follow; cleared after use.
  virtual void setCachedHTTPRedirections(std::vector<std::string> hosts) = 0;
};

}  // namespace trakelle
