// The facade's entry points for attribution results and links: the app's delegates and
// the ways the app is opened from outside. They run on the host's thread and return at
// once; the work goes to the deep-link component and the facade's serial queue.
#include <algorithm>

#include "attribution/TKSDKPushPayload.h"
#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/data/Value.h"
#include "platform/dispatch/DispatchQueue.h"
#include "request/TrakelleUtils.h"
#include "trakelle/TrakelleDelegates.h"
#include "trakelle/TrakelleLib.h"
#include "trakelle/TrakelleUserActivity.h"

namespace trakelle {

namespace {

using Config = TKSDKFacadeState::Config;

// These tell the deep-link component which entry point a link came through. Keep them distinct
// from each other and from 6, which a launch passes without a link.
constexpr std::int64_t kUserActivityHandler = 1;
constexpr std::int64_t kPushHandler = 2;
constexpr std::int64_t kOpenURLHandler = 4;
constexpr std::int64_t kOpenURLOptionsHandler = 5;

}  // namespace

// Takes effect before returning, so a delegate() call right after it sees the new value. The
// deep-link delegate goes through the serial queue and may show up later.
void TrakelleLib::setDelegate(std::weak_ptr<TrakelleLibDelegate> delegate) {
  state_->write([&](Config& c) { c.delegate = std::move(delegate); });
}

std::shared_ptr<TrakelleLibDelegate> TrakelleLib::delegate() const {
  return state_->read([](const Config& c) { return c.delegate.lock(); });
}

void TrakelleLib::setDeepLinkDelegate(std::weak_ptr<TrakelleDeepLinkDelegate> delegate) {
  // The task holds the state weakly, so a queued call does not keep a discarded client alive; it
  // then does nothing.
  state_->serial->async(
      [weakState = std::weak_ptr<TKSDKFacadeState>(state_), delegate = std::move(delegate)]() mutable {
        const auto state = weakState.lock();
        if (!state) return;
        const auto current = delegate.lock();
        tklog("[DDL] Delegate: %@\n", current ? current->name : std::string("(null)"));
        // Stored before the component is told, so that its handler can already read the new
        // delegate.
        state->write([&](Config& c) { c.deepLinkDelegate = std::move(delegate); });
        state->components.deepLink->didSetDeepLinkDelegate();
      });
}

std::shared_ptr<TrakelleDeepLinkDelegate> TrakelleLib::deepLinkDelegate() const {
  return state_->read([](const Config& c) { return c.deepLinkDelegate.lock(); });
}

void TrakelleLib::handleOpenURL(const std::string& url, std::optional<std::string> sourceApplication,
                                const std::optional<Value>& annotation) {
  (void)annotation;
  tklog("handleOpenURL: %@, sourceApplication: %@", url, sourceApplication);
  // Set before the link is handed over, so that resolving it already finds the deferred deep
  // link's answer marked as unreported.
  state_->write([](Config& c) { c.skipDDLResult = true; });
  state_->components.deepLink->setDeepLinkAndResolve(url, kOpenURLHandler);
  state_->write([&](Config& c) { c.sourceApplication = std::move(sourceApplication); });
}

void TrakelleLib::handleOpenURL(const std::string& url, std::optional<std::string> sourceApplication) {
  handleOpenURL(url, std::move(sourceApplication), std::nullopt);
}

void TrakelleLib::handleOpenUrl(const std::string& url, const std::optional<Value>& options) {
  tklog("handleOpenUrl: %@", url);
  state_->write([](Config& c) { c.skipDDLResult = true; });
  state_->components.deepLink->setDeepLinkAndResolve(url, kOpenURLOptionsHandler);
  // Without options the stored source application stays as it was. With options that lack the key,
  // it is cleared, so an earlier open's value does not linger.
  if (options) {
    const Value* source = options->find(TrakelleUserActivity::kOpenURLOptionsSourceApplicationKey);
    std::optional<std::string> sourceApplication = source ? source->asString() : std::nullopt;
    state_->write([&](Config& c) { c.sourceApplication = std::move(sourceApplication); });
  }
}

// Answers true for an activity of another type too, so the result does not tell the host whether a
// link was taken.
bool TrakelleLib::continueUserActivity(const TrakelleUserActivity& activity, std::function<void()> restorationHandler) {
  (void)restorationHandler;
  state_->write([](Config& c) { c.skipDDLResult = true; });
  if (activity.activityType != TrakelleUserActivity::kActivityTypeBrowsingWeb) {
    tklog("Wrong `activityType`");
    return true;
  }
  setReferrerURL(activity.referrerURL);
  tklog("NSUserActivity `webpageURL`: %@", activity.webpageURL);
  // The URL may be absent: the component accepts an empty optional, while the SKAN engine takes a
  // plain string and is called only when there is one.
  state_->components.deepLink->setDeepLinkAndResolve(activity.webpageURL, kUserActivityHandler);
  if (activity.webpageURL) state_->components.skan->didOpenWithUniversalLink(*activity.webpageURL);
  return true;
}

void TrakelleLib::handlePushNotification(const Value& payload) {
  const auto* dictionary = payload.getIf<Value::Dictionary>();
  if (dictionary == nullptr) return;
  // Copied under the lock, so the payload is searched without holding it; a path added meanwhile
  // counts from the next push.
  const auto paths = state_->read([](const Config& c) { return c.deepLinkSearchPaths; });
  auto found = TKSDKPushPayload::findLink(TKSDKPushPayload::kSearchDepth, *dictionary, paths);
  if (!found) return;
  if (TrakelleUtils::isValidURLFromString(*found)) {
    state_->components.deepLink->setDeepLinkAndResolve(std::move(*found), kPushHandler);
    return;
  }
  tklog("Push notification info: %@", *found);
  state_->write([&](Config& c) { c.notificationUserInfo = std::move(found); });
}

void TrakelleLib::addPushNotificationDeepLinkPath(std::vector<std::string> path) {
  if (path.empty()) return;
  state_->write([&](Config& c) {
    // Paths compare element by element and in order: {"a","b"} added twice is kept once, while
    // {"b","a"} is a separate entry. Checking and inserting in one write keeps two threads from
    // both adding the same path.
    if (std::ranges::find(c.deepLinkSearchPaths, path) == c.deepLinkSearchPaths.end()) {
      c.deepLinkSearchPaths.push_back(std::move(path));
    }
  });
}

void TrakelleLib::appendParametersToDeepLinkingURLWithString(std::string containsString,
                                                             std::map<std::string, std::string> parameters) {
  // Both parts change in one write, so a reader never pairs the new text with the old parameters.
  // A later call replaces them instead of adding.
  state_->write([&](Config& c) {
    c.containsString = std::move(containsString);
    c.queryParameters = std::move(parameters);
  });
}

void TrakelleLib::performOnAppAttributionWithURL(const std::string& url) {
  state_->components.deepLink->performOnAppAttribution(url);
}

}  // namespace trakelle
