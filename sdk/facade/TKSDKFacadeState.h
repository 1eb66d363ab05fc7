#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "facade/TKSDKEventTimes.h"
#include "facade/TKSDKFacadeComponents.h"
#include "facade/api/TKSDKAttributionClient.h"
#include "platform/data/Value.h"
#include "privacy/TKSDKAppTrackingTransparencyDataSource.h"
#include "privacy/TKSDKAppTrackingTransparencyDelegate.h"
#include "request/TKSDKPluginInfo.h"
#include "request/TKSDKRouter.h"
#include "transport/TKSDKHTTPClientDataSource.h"

namespace trakelle {

class DispatchQueue;
class TKSDKBuffer;
class TKSDKHTTPClientProtocol;
class TKSDKIdentity;
class TKSDKKeychainProtocol;
class TKSDKLogConsoleClient;
class TKSDKPerformance;
class TKSDKStorageProtocol;
class TKSDKUninstallRegistration;
class TKSDKiAdClient;
struct TrakelleDeepLinkDelegate;
struct TrakelleLibDelegate;

namespace TKSDKVersion {
inline constexpr const char* kSDKVersion = "6.14.3";
inline constexpr const char* kBuildNumber = "177";
}  // namespace TKSDKVersion

inline constexpr const char* kSerialQueueLabel = "com.trakelle.serial";

// Everything the facade knows: its collaborators, built once, and its configuration, which
// the host writes from any thread while the serial queue reads it. Every field in Config is
// read and written under the facade's lock (the host's setters, the queue's readers and the
// notification thread meet there); Config is copied out whole when a consistent snapshot is
// needed.
class TKSDKFacadeState : public TKSDKHTTPClientDataSource,
                         public TKSDKAppTrackingTransparencyDelegate,
                         public TKSDKAppTrackingTransparencyDataSource,
                         public TKSDKAttributionClient,
                         public std::enable_shared_from_this<TKSDKFacadeState> {
 public:
  struct Config {
    std::string devKey;
    std::string appleAppID;
    std::uint64_t APIGateway = 0;
    bool isStopped = false;
    bool disableSKAdNetwork = false;
    bool isDebug = false;
    bool shouldCollectDeviceName = false;
    bool anonymizeUser = false;
    bool disableCollectASA = false;
    bool useReceiptValidationSandbox = false;
    bool useUninstallSandbox = false;
    bool disableIDFVCollection = false;
    bool isBackgroundRequestEnabled = false;
    bool skipDDLResult = false;
    bool skipAdvancedJailbreakValidation = false;
    bool VPNCollectionEnabled = true;
    bool isAppClip = false;
    std::uint64_t minTimeBetweenSessions = 5;
    std::uint64_t deepLinkTimeout = 60000;
    std::optional<std::string> customerUserID;
    std::optional<Value> customData;
    std::optional<std::string> customDataString;
    // What customDataString takes in each event's record, for the size check at logEvent.
    std::size_t customDataRecordBytes = 0;
    std::optional<std::string> userEmails;
    std::optional<std::string> currentDeviceLanguage;
    std::optional<std::string> phoneNumber;
    std::optional<std::string> currencyCode;
    std::optional<std::string> appInviteWaypathID;
    std::optional<std::string> advertisingIdentifier;
    std::optional<std::string> facebookDeferredAppLink;
    std::optional<std::string> facebookAppLinkClass;
    std::optional<std::string> referrerURL;
    std::optional<std::string> sourceApplication;
    std::optional<std::string> notificationUserInfo;
    std::optional<std::vector<std::string>> sharingFilter;
    std::vector<std::string> resolveDeepLinkURLs;
    std::vector<std::string> waypathCustomDomains;
    std::optional<std::vector<std::string>> cachedHTTPRedirections;
    std::optional<Value::Dictionary> waypathParams;
    std::optional<Value::Dictionary> partnerInfo;
    std::optional<Value::Dictionary> appleSearchAdsToken;
    // Attribution results and links: the app's delegates (held weakly), the link that
    // opened the app, and the app's settings for links.
    std::weak_ptr<TrakelleLibDelegate> delegate;
    std::weak_ptr<TrakelleDeepLinkDelegate> deepLinkDelegate;
    std::optional<std::string> deeplink;
    std::optional<std::string> containsString;
    std::map<std::string, std::string> queryParameters;
    std::vector<std::vector<std::string>> deepLinkSearchPaths;
    std::shared_ptr<const TKSDKRouter> route = std::make_shared<TKSDKRouter>();
    TKSDKPluginInfo pluginInfo;
    // Event key -> seconds since 1970 of the last request built for it in this process.
    TKSDKEventTimes lastEventTime;
  };

  // Collaborators, set once while the facade is built and never replaced.
  std::shared_ptr<DispatchQueue> serial;
  std::shared_ptr<TKSDKStorageProtocol> storage;
  std::shared_ptr<TKSDKKeychainProtocol> keychain;
  std::shared_ptr<TKSDKHTTPClientProtocol> httpClient;
  std::shared_ptr<TKSDKiAdClient> iAdClient;
  std::shared_ptr<TKSDKBuffer> networkBuffer;
  std::shared_ptr<TKSDKIdentity> identity;
  std::shared_ptr<TKSDKLogConsoleClient> console;
  // Serial queue only (the timing marks are not locked).
  std::shared_ptr<TKSDKPerformance> performance;
  TKSDKFacadeComponents components;
  std::shared_ptr<TKSDKUninstallRegistration> uninstallRegistration;
  std::string appGroupName;

  TKSDKFacadeState();
  ~TKSDKFacadeState() override;

  // Reads or changes the configuration under the facade's lock.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard guard(mutex_);
    return f(static_cast<const Config&>(config_));
  }
  template <class F>
  auto write(F&& f) {
    std::lock_guard guard(mutex_);
    return f(config_);
  }
  Config snapshot() const {
    std::lock_guard guard(mutex_);
    return config_;
  }

  std::string devKey() const override {
    return read([](const Config& c) { return c.devKey; });
  }
  std::string appleAppID() const override {
    return read([](const Config& c) { return c.appleAppID; });
  }
  bool isStopped() const override {
    return read([](const Config& c) { return c.isStopped; });
  }
  std::shared_ptr<const TKSDKRouter> route() const override {
    return read([](const Config& c) { return c.route; });
  }
  // Also hands the router to the exception client.
  void setRoute(std::shared_ptr<const TKSDKRouter> route);
  void updateAPIGateway(std::uint64_t bits) {
    write([bits](Config& c) { c.APIGateway |= bits; });
  }

  // "This method should only be run on the `com.trakelle.serial` queue".
  void assertOnSerialQueue() const;
  bool isOnSerialQueue() const;

  // TKSDKHTTPClientDataSource: the HTTP client reads these from its own queue.
  std::vector<std::string> resolveDeepLinkURLs() const override;
  void setResolveDeepLinkURLs(std::vector<std::string> hosts) override;
  std::vector<std::string> cachedHTTPRedirections() const override;
  void setCachedHTTPRedirections(std::vector<std::string> hosts) override;

  // TKSDKAttributionClient: what attribution reads and sets of the configuration.
  Settings attributionSettings() const override;
  Services attributionServices() const override;
  std::uint64_t deepLinkTimeout() const override {
    return read([](const Config& c) { return c.deepLinkTimeout; });
  }
  bool skipDDLResult() const override {
    return read([](const Config& c) { return c.skipDDLResult; });
  }
  std::string trakelleUID() const override;
  std::shared_ptr<TrakelleLibDelegate> libDelegate() const override {
    return read([](const Config& c) { return c.delegate.lock(); });
  }
  std::shared_ptr<TrakelleDeepLinkDelegate> deepLinkDelegate() const override {
    return read([](const Config& c) { return c.deepLinkDelegate.lock(); });
  }
  void setOpeningLink(std::optional<std::string> link) override {
    write([&link](Config& c) { c.deeplink = std::move(link); });
  }
  std::vector<std::vector<std::string>> setLinkParameters(Value::Dictionary parameters) override;

  // The tracking client's delegate and data source (serial queue).
  std::int64_t previousTrackingAuthorizationStatus() override;
  void didUpdateTrackingAuthorizationStatusFrom(std::int64_t oldStatus, std::int64_t newStatus) override;

 private:
  mutable std::recursive_mutex mutex_;
  Config config_;
};

}  // namespace trakelle
