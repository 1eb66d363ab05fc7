/*
 * Answers requests for the tracking status, the advertising identifier and the search-ads token,
 * and turns an old OS, a missing class or a switched-off feature into a code or text of its own.
 * An identifier request reads the status first, and the status decides whether the identifier is
 * read at all. While a wait runs and the user is undecided, handlers are parked; the poll timer
 * and the time-out both end in executeDelayedIDFARequest, which releases them. Separate mutexes
 * guard the queue, the peers, and the timer with its parked handlers. The delegate and the
 * handlers are called with none of them held.
 */
#include "privacy/TKSDKiAdClient.h"

#include <cmath>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "platform/device/AdServicesAttribution.h"
#include "platform/device/AdvertisingIdentifierManager.h"
#include "platform/device/Device.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Platform.h"
#include "platform/app/Runtime.h"
#include "platform/device/TrackingAuthorization.h"
#include "privacy/TKSDKAppTrackingTransparencyDataSource.h"
#include "privacy/TKSDKAppTrackingTransparencyDelegate.h"
#include "privacy/TKSDKFrameworkLoader.h"

namespace trakelle {
namespace {

constexpr double kPollInterval = 0.5;

constexpr std::string_view kAdSupport = "AdSupport";
constexpr std::string_view kIdentifierManagerClass = "ASIdentifierManager";
constexpr std::string_view kTrackingTransparency = "AppTrackingTransparency";
constexpr std::string_view kTrackingManagerClass = "ATTrackingManager";
constexpr std::string_view kAdServices = "AdServices";
constexpr std::string_view kAttributionClass = "AAAttribution";

constexpr OperatingSystemVersion kTrackingTransparencyVersion{14, 0, 0};
constexpr OperatingSystemVersion kAttributionVersion{14, 3, 0};

bool runningAtLeast(const OperatingSystemVersion& version) {
  return Platform::device()->isOperatingSystemAtLeastVersion(version);
}

}  // namespace

std::shared_ptr<TKSDKiAdClient> TKSDKiAdClient::make() { return std::make_shared<TKSDKiAdClient>(Passkey()); }

TKSDKiAdClient::TKSDKiAdClient(Passkey) : queue_(DispatchQueue::serial("com.trakelle.iad")) {}

// The timer's and the time-out's blocks hold only weak references, so the client can go in the
// middle of a wait. Handlers still parked then are dropped without a call.
TKSDKiAdClient::~TKSDKiAdClient() {
  std::lock_guard lock(waitMutex_);
  if (timer_) timer_->cancel();
}

std::shared_ptr<DispatchQueue> TKSDKiAdClient::queue() const {
  std::lock_guard lock(queueMutex_);
  return queue_;
}

// A null queue is ignored and the previous one stays. A wait that has already begun keeps the
// queue it captured, so a new queue counts from the next wait on.
void TKSDKiAdClient::setQueue(std::shared_ptr<DispatchQueue> queue) {
  if (!queue) return;
  std::lock_guard lock(queueMutex_);
  queue_ = std::move(queue);
}

void TKSDKiAdClient::setDelegate(std::weak_ptr<TKSDKAppTrackingTransparencyDelegate> delegate) {
  std::lock_guard lock(peersMutex_);
  delegate_ = std::move(delegate);
}

void TKSDKiAdClient::setDataSource(std::weak_ptr<TKSDKAppTrackingTransparencyDataSource> dataSource) {
  std::lock_guard lock(peersMutex_);
  dataSource_ = std::move(dataSource);
}

bool TKSDKiAdClient::disableAdvertisingIdentifier() const { return disableAdvertisingIdentifier_.load(); }
void TKSDKiAdClient::setDisableAdvertisingIdentifier(bool disable) { disableAdvertisingIdentifier_.store(disable); }
bool TKSDKiAdClient::disableAppleAdsAttribution() const { return disableAppleAdsAttribution_.load(); }
void TKSDKiAdClient::setDisableAppleAdsAttribution(bool disable) { disableAppleAdsAttribution_.store(disable); }

// --- status ---

std::int64_t TKSDKiAdClient::readTrackingAuthorizationStatus() const {
  // The checks build on each other: the class is looked for only on an OS that can have it, and
  // the accessor only once the class is loaded.
  if (!runningAtLeast(kTrackingTransparencyVersion)) return kStatusBeforeIOS14;
  if (!TKSDKFrameworkLoader::loadClass(kTrackingTransparency, kTrackingManagerClass)) return kStatusNoClass;
  const auto authorization = Platform::trackingAuthorization();
  if (!authorization->answersStatusAccessor()) return kStatusNoAccessor;
  return authorization->trackingAuthorizationStatus();
}

// Reports on each call, even when the status is the same as before, and on the caller's thread.
// Identifier requests come through here, so each poll of a running wait reports too.
std::int64_t TKSDKiAdClient::trackingAuthorizationStatus() {
  const std::int64_t status = readTrackingAuthorizationStatus();
  if (status == kStatusBeforeIOS14) return status;
  std::shared_ptr<TKSDKAppTrackingTransparencyDelegate> delegate;
  std::shared_ptr<TKSDKAppTrackingTransparencyDataSource> dataSource;
  {
    // Strong references are taken under the lock and used after it, so a delegate that calls
    // setDelegate or setDataSource from its callback does not deadlock.
    std::lock_guard lock(peersMutex_);
    delegate = delegate_.lock();
    dataSource = dataSource_.lock();
  }
  // Without a source for the previous status there is no change to report.
  if (delegate && dataSource) {
    delegate->didUpdateTrackingAuthorizationStatusFrom(dataSource->previousTrackingAuthorizationStatus(), status);
  }
  return status;
}

// --- identifier ---

TKSDKIdentifierAnswer TKSDKiAdClient::executeIDFARequest() {
  TKSDKIdentifierAnswer answer;
  // Read ahead of the disable switch, so the delegate is told and the answer carries the status
  // even when the identifier is disabled. Holding a request looks at this status alone.
  answer.status = trackingAuthorizationStatus();
  if (disableAdvertisingIdentifier()) {
    answer.outcome = "IDFA disabled";
    return answer;
  }
  switch (answer.status) {
    case TrackingAuthorization::kNotDetermined:
      // Once the host asked to wait for the decision, an undecided user means no identifier;
      // before that, the platform is asked anyway (and answers with zeros).
      if (didAddAdvertisingIdentifierObserver_.load()) {
        // The flag stays set after the wait has ended, so an undecided user gets this answer after
        // the time-out as well.
        answer.outcome = "NotDetermined";
        return answer;
      }
      return readIdentifier(answer.status);
    case TrackingAuthorization::kAuthorized:
    case kStatusBeforeIOS14: return readIdentifier(answer.status);
    case TrackingAuthorization::kRestricted:
    case TrackingAuthorization::kDenied: answer.outcome = "Denied/Restricted"; return answer;
    default: answer.outcome = "No class/unknown"; return answer;
  }
}

TKSDKIdentifierAnswer TKSDKiAdClient::readIdentifier(std::int64_t status) {
  TKSDKIdentifierAnswer answer;
  answer.status = status;
  bool throughLoader = false;
  if (!Platform::runtime().hasClass(kIdentifierManagerClass)) {
    throughLoader = TKSDKFrameworkLoader::loadClass(kAdSupport, kIdentifierManagerClass);
    if (!throughLoader) {
      // Tries the bundle as a last resort, but this request still answers without an identifier; a
      // class the bundle brings in can be found by the next one.
      loadFramework();
      answer.outcome = "No class/unknown";
      return answer;
    }
  }
  const auto manager = Platform::advertisingIdentifierManager();
  if (manager->answersSharedManager()) {
    if (manager->answersTrackingEnabled()) answer.enabled = manager->isAdvertisingTrackingEnabled();
    if (manager->answersAdvertisingIdentifier()) answer.identifier = manager->advertisingIdentifier();
  }
  if (throughLoader) answer.outcome = "dlopen";
  return answer;
}

std::string TKSDKiAdClient::loadFramework() {
  // The exchange lets one caller through, even among concurrent ones. The others get "" at once,
  // perhaps before the load is done, and a failed load is not tried again.
  if (frameworkLoadAttempted_.exchange(true)) return {};
  const bool loaded = TKSDKFrameworkLoader::loadBundle(kAdSupport);
  if (loaded) adSupportBundleLoaded_.store(true);
  return loaded ? "AdSupport loaded" : "AdSupport not found";
}

bool TKSDKiAdClient::isAdSupportBundleLoaded() const { return adSupportBundleLoaded_.load(); }

// --- waiting for the decision ---

bool TKSDKiAdClient::timerIsValid() const {
  std::lock_guard lock(waitMutex_);
  return timer_ && !timer_->isCancelled();
}

void TKSDKiAdClient::addAdvertisingIdentifierObserverWithTimeoutInterval(double timeoutInterval) {
  if (!runningAtLeast(kTrackingTransparencyVersion)) return;
  // A deadline that is not a number has no place on the clock (it would never come, and
  // it breaks the ordering of the clock's schedule), so such a wait is not started.
  if (std::isnan(timeoutInterval)) {
    tklog("[ATT.1] waitForATTUserAuthorizationWithTimeoutInterval: %g ignored", timeoutInterval);
    return;
  }
  // Taken once, so that the start block, the timer and the time-out all share one queue.
  const auto queue = this->queue();
  // Numbers start at 1, so the initial 0 in timerWait_ matches no wait.
  const std::uint64_t wait = waits_.fetch_add(1) + 1;
  std::weak_ptr<TKSDKiAdClient> weak = weak_from_this();
  // No timer exists until this block has run; an undecided request made before that is answered at
  // once instead of parked.
  queue->async([weak, queue, wait, timeoutInterval] {
    const auto self = weak.lock();
    if (!self) return;
    tklog("[ATT.1] waitForATTUserAuthorizationWithTimeoutInterval: %g", timeoutInterval);
    self->didAddAdvertisingIdentifierObserver_.store(true);
    auto timer = DispatchTimer::make(
        queue, kPollInterval,
        [weak] {
          if (auto client = weak.lock()) client->executeDelayedIDFARequest();
        },
        0.0);
    {
      std::lock_guard lock(self->waitMutex_);
      // A new wait takes over from the old one. Handlers already parked stay in the list and now
      // wait for the new timer.
      if (self->timer_) self->timer_->cancel();
      self->timer_ = timer;
      self->timerWait_ = wait;
    }
    // Started only after it is stored: a poll that finds no valid timer treats the wait as expired
    // and releases the handlers.
    timer->resume();
  });
  // Counted from this call, not from the moment the block above runs.
  queue->asyncAfter(timeoutInterval, [weak, wait] {
    if (auto self = weak.lock()) self->timeoutExpired(wait);
  });
}

// Say wait 1 has 10 s and wait 2, begun 5 s later, has 60 s. At 10 s timerWait_ is 2, so the timer
// stays and an undecided status keeps the handlers parked; at 65 s wait 2 removes its timer and
// they are released.
void TKSDKiAdClient::timeoutExpired(std::uint64_t wait) {
  {
    std::lock_guard lock(waitMutex_);
    // A later wait replaced this one's timer: its own time-out ends it.
    if (timer_ && timerWait_ == wait) {
      timer_->cancel();
      timer_.reset();
    }
  }
  executeDelayedIDFARequest();
}

void TKSDKiAdClient::executeDelayedIDFARequest() {
  // Must run before waitMutex_ is taken, since it calls out to the delegate.
  const TKSDKIdentifierAnswer answer = executeIDFARequest();
  std::vector<IdentifierHandler> handlers;
  {
    std::lock_guard lock(waitMutex_);
    const bool waiting = timer_ && !timer_->isCancelled();
    if (answer.status == TrackingAuthorization::kNotDetermined) {
      if (waiting) return;
      tklog("[ATT.2] ATT timer expired. Preparing queued events: %zu", awaitedHandlers_.size());
    }
    // Swapping under the lock gives each handler to one release only. The timer keeps polling
    // after a decision until its time-out, so a handler parked just after this swap goes with the
    // next poll.
    handlers.swap(awaitedHandlers_);
  }
  // Called without the lock, as a handler may make a new request, which can take waitMutex_
  // itself.
  for (const auto& handler : handlers) handler(answer, true);
}

void TKSDKiAdClient::requestIDWithCompletionHandler(IdentifierHandler handler) {
  const TKSDKIdentifierAnswer answer = executeIDFARequest();
  if (answer.status == TrackingAuthorization::kNotDetermined) {
    // The timer is checked under the same lock that guards the list. If the time-out removed it
    // after the status was read, the handler is not parked but answered below.
    std::lock_guard lock(waitMutex_);
    if (timer_ && !timer_->isCancelled()) {
      if (handler) awaitedHandlers_.push_back(std::move(handler));
      return;
    }
  }
  if (handler) handler(answer, false);
}

// --- search-ads token ---

Value::Dictionary TKSDKiAdClient::appleAdsAttributionToken() const {
  if (disableAppleAdsAttribution()) return {{"error", kTokenDisabled}};
  if (!runningAtLeast(kAttributionVersion)) return {{"error", kTokenBeforeIOS14_3}};
  const auto attribution = Platform::adServicesAttribution();
  if (!TKSDKFrameworkLoader::loadClass(kAdServices, kAttributionClass) || !attribution->answersAttributionToken()) {
    return {{"error", kTokenNoClass}};
  }
  auto result = attribution->attributionToken();
  if (result.token) return {{"token", std::move(*result.token)}};
  // If the platform gives neither token nor error, a default-built error fills both fields, so the
  // result still has the error form.
  const auto error = result.error.value_or(AdServicesAttribution::Error{});
  return {{"error", error.code}, {"error_reason", error.localizedDescription}};
}

}  // namespace trakelle
