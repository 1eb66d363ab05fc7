/*
 * Creates the serial queue and gives the rest of the client its view of the configuration and
 * collaborators. Configuration is copied in or out under the lock, so callers work on their own
 * copies. The collaborators are plain pointers read without it, which holds only because they are
 * set once while the facade is built. The tracking status lives in the store and is touched on the
 * serial queue alone.
 */
#include "facade/TKSDKFacadeState.h"

#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKIdentity.h"
#include "platform/base/Assert.h"
#include "platform/dispatch/DispatchQueue.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {
// The serial queue's tag: code that must run there checks for it.
const int kSerialQueueTag = 0;
}  // namespace

// Only the queue exists after this; the other collaborators stay null until the assembly fills
// them in.
TKSDKFacadeState::TKSDKFacadeState() {
  serial = DispatchQueue::serial(kSerialQueueLabel);
  // The tag's address is both key and value. Its content of 0 plays no part: the value only has to
  // be a non-null pointer for isOnSerialQueue to find it.
  serial->setSpecific(&kSerialQueueTag, const_cast<int*>(&kSerialQueueTag));
}

TKSDKFacadeState::~TKSDKFacadeState() = default;

// Needs a non-null route and built components, as both are dereferenced. The route is copied, not
// moved, into the configuration because it is used again after the lock is released.
void TKSDKFacadeState::setRoute(std::shared_ptr<const TKSDKRouter> route) {
  write([&](Config& c) { c.route = route; });
  components.diagnostics->setExceptionRouter(*route);
}

bool TKSDKFacadeState::isOnSerialQueue() const {
  // The tag says "a serial queue of a facade"; isCurrent says "this facade's", which matters
  // while an old facade's queue still drains after a reset.
  return DispatchQueue::getSpecific(&kSerialQueueTag) != nullptr && serial->isCurrent();
}

void TKSDKFacadeState::assertOnSerialQueue() const {
  TKSDK_ASSERT(isOnSerialQueue(), "This method should only be run on the `com.trakelle.serial` queue");
}

std::vector<std::string> TKSDKFacadeState::resolveDeepLinkURLs() const {
  return read([](const Config& c) { return c.resolveDeepLinkURLs; });
}

void TKSDKFacadeState::setResolveDeepLinkURLs(std::vector<std::string> hosts) {
  write([&](Config& c) { c.resolveDeepLinkURLs = std::move(hosts); });
}

// A list that was never set and one set to empty look the same to the caller.
std::vector<std::string> TKSDKFacadeState::cachedHTTPRedirections() const {
  return read([](const Config& c) { return c.cachedHTTPRedirections.value_or(std::vector<std::string>{}); });
}

void TKSDKFacadeState::setCachedHTTPRedirections(std::vector<std::string> hosts) {
  write([&](Config& c) { c.cachedHTTPRedirections = std::move(hosts); });
}

// All fields are taken under one lock, so the settings describe a single moment.
TKSDKAttributionClient::Settings TKSDKFacadeState::attributionSettings() const {
  return read([](const Config& c) {
    Settings settings;
    settings.devKey = c.devKey;
    settings.appleAppID = c.appleAppID;
    settings.route = c.route;
    settings.disableIDFVCollection = c.disableIDFVCollection;
    settings.currentDeviceLanguage = c.currentDeviceLanguage;
    settings.sharingFilter = c.sharingFilter;
    settings.containsString = c.containsString;
    settings.queryParameters = c.queryParameters;
    settings.resolveDeepLinkURLs = c.resolveDeepLinkURLs;
    settings.waypathCustomDomains = c.waypathCustomDomains;
    return settings;
  });
}

TKSDKAttributionClient::Services TKSDKFacadeState::attributionServices() const {
  return Services{serial, storage, httpClient, iAdClient, networkBuffer, performance};
}

std::string TKSDKFacadeState::trakelleUID() const { return identity->getTrakelleUID(); }

// Stores the parameters and fetches the search paths in one locked step, so no other write falls
// between; the paths come back as a copy.
std::vector<std::vector<std::string>> TKSDKFacadeState::setLinkParameters(Value::Dictionary parameters) {
  return write([&parameters](Config& c) {
    c.waypathParams = std::move(parameters);
    return c.deepLinkSearchPaths;
  });
}

std::int64_t TKSDKFacadeState::previousTrackingAuthorizationStatus() {
  assertOnSerialQueue();
  return storage->previousTrackingAuthorizationStatus();
}

// An unchanged status returns before the store is written: 0 to 3 saves 3, while 3 to 3 does
// nothing.
void TKSDKFacadeState::didUpdateTrackingAuthorizationStatusFrom(std::int64_t oldStatus, std::int64_t newStatus) {
  assertOnSerialQueue();
  if (oldStatus == newStatus) return;
  storage->setPreviousTrackingAuthorizationStatus(newStatus);
  tklog("[ATT] Tracking authorization update from `oldStatus`: %zd to `newStatus`: %zd", oldStatus, newStatus);
}

}  // namespace trakelle
