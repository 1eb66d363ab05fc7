/*
 * Takes the app's calls and carries them into one shared state and the objects built around it. A
 * single process-wide instance is made on first use, and its constructor returns only after the
 * log clients and the first-launch preparation are in place. Configuration setters write into the
 * shared Config, and those whose value other components work from notify them as well, partly on
 * the serial queue. Starts and purchases run as blocks on that queue, holding state and pipeline
 * weakly, while accepted events go to the pipeline with a ticket. Those tickets and the tracked
 * starts are what flush() waits for and deliveryReport() counts.
 */
#include "trakelle/TrakelleLib.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogConsoleClient.h"
#include "facade/TKSDKEventSize.h"
#include "facade/TKSDKFacadeAssembly.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeLogUploads.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "facade/TKSDKRequestPipeline.h"
#include "facade/TKSDKSessionStart.h"
#include "facade/TKSDKHostSettings.h"
#include "facade/TKSDKInFlight.h"
#include "facade/TKSDKMainQueue.h"
#include "transport/TKSDKEventCache.h"
#include "platform/app/Application.h"
#include "platform/base/CryptoLibrary.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/app/NotificationCenter.h"
#include "platform/base/Platform.h"
#include "privacy/TKSDKPartnerData.h"
#include "privacy/TKSDKSharingFilter.h"
#include "privacy/TKSDKUninstallRegistration.h"
#include "privacy/TKSDKiAdClient.h"
#include "revenue/TKSDKReceiptValidation.h"
#include "revenue/TKSDKValidateAndLog.h"
#include "skan/TKSDKSKANController.h"
#include "request/TKSDKError.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "transport/TKSDKBuffer.h"

namespace trakelle {

namespace {

using Config = TKSDKFacadeState::Config;

// Allocated once and never freed, so a call made while the process is exiting, after static
// destructors have begun, still finds a live mutex. The language makes the first initialisation
// thread-safe.
std::mutex& sharedMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Kept on the heap for the same reason as the mutex. The inner pointer is null before the first
// shared() and again after resetSDK(); read or change it only with sharedMutex() held.
std::shared_ptr<TrakelleLib>& sharedInstance() {
  static auto* instance = new std::shared_ptr<TrakelleLib>();
  return *instance;
}

// Characters, as the platform counts a string's length for what the user typed.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // In UTF-8 every byte after a character's first has the form 10xxxxxx, so only lead bytes are
    // counted. The two bytes C3 A9 give C0 (counted) and 80 (skipped) after the mask: one
    // character, not two.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------

std::shared_ptr<TrakelleLib> TrakelleLib::shared() {
  // The lock covers both the check and the construction, so two threads cannot build two
  // instances. The constructor waits for work on other queues while this lock is held, so that
  // work must not call shared() or existing(): it would wait for the lock and the constructor for
  // it.
  std::lock_guard guard(sharedMutex());
  auto& instance = sharedInstance();
  if (!instance) instance = std::make_shared<TrakelleLib>(Passkey{});
  return instance;
}

// Returns the current instance without building one, so the result is null before the first
// shared() and after resetSDK(). Callers have to check it.
std::shared_ptr<TrakelleLib> TKSDKFacadeAccess::existing() {
  std::lock_guard guard(sharedMutex());
  return sharedInstance();
}

// Detaches the current instance so that the next shared() builds a new one. An app that still
// holds the old pointer goes on talking to the old instance and its separate state. With no
// instance present, only the guards are re-armed.
void TrakelleLib::resetSDK() {
  std::shared_ptr<TrakelleLib> dropped;
  {
    std::lock_guard guard(sharedMutex());
    dropped = std::exchange(sharedInstance(), nullptr);
    // The guards are re-armed under the same lock as the swap. Done after unlocking, another
    // thread could already have built the next instance and used a guard, and re-arming it then
    // would let a once-only step run twice.
    TKSDKSessionStart::resetOnceGuards();
    TKSDKRequestPipeline::resetOnceGuards();
    TKSDKSKANController::resetOnceGuards();
  }
  // Events not yet built would die with the old facade unheard of: their callers hear now.
  // Requests it has queued are in its cache for the next facade's replay; one it lets go
  // unsent tells its caller so when it goes.
  if (dropped) dropped->pipeline_->abandonDelayedEvents();
  // The old facade goes away here, outside the lock, unless the app still holds it.
}

// Builds in dependency order: collaborators, then the pipeline that uses them, then the
// components. Three jobs join the group and are waited for: attaching the console client,
// attaching the diagnostics clients and readying the first launch. The digest warm-up is left out
// of the group on purpose.
TrakelleLib::TrakelleLib(Passkey)
    : state_(std::make_shared<TKSDKFacadeState>()), inFlight_(std::make_shared<TKSDKInFlight>()) {
  ensureCryptoLibrary();
  DispatchGroup group;
  // The first digest of a process loads the crypto library's configuration and providers
  // (1.5 ms and more). Nothing of the start needs them (the vendor id's digest does
  // without), the first request does: started now, beside the start and not waited for.
  DispatchQueue::global()->async([] { (void)TrakelleUtils::sha256InBytes(""); });
  // Before the HTTP client exists: its sessions take the host settings as they are made.
  TKSDKHostSettings::applyToTransport();
  TKSDKMainQueue::startWatch();
  auto& state = *state_;
  state.console = TKSDKLogConsoleClient::sharedInstance();
  // The console pointer is copied into the block, so the block needs neither this object nor its
  // state.
  DispatchQueue::global()->async(group, [console = state.console] { TKSDKLog::addClient(console); });

  // Kept for the end of the constructor, because a line logged here could come before the console
  // client is attached. Zero is not reported.
  const std::int8_t storageStatus = TKSDKFacadeAssembly::buildCollaborators(state_);
  pipeline_ = std::make_shared<TKSDKRequestPipeline>(state_);
  // The delegate is set before automatic flushing is switched on, so the buffer does not begin
  // flushing by itself with nobody to report to.
  state.networkBuffer->setDelegate(pipeline_->bufferDelegate());
  state.networkBuffer->setAutoFlush(true);

  TKSDKFacadeAssembly::buildComponents(state_);
  auto& diagnostics = *state.components.diagnostics;
  // Diagnostics starts from the values in force now. Later changes have to be handed over too,
  // which is why setTrakelleDevKey, setAppleAppID and setPluginInfoWith each call into it.
  diagnostics.setExceptionQueue(state.serial);
  diagnostics.setExceptionRouter(*state.route());
  diagnostics.setExceptionPluginInfo(state.read([](const Config& c) { return c.pluginInfo; }));
  DispatchQueue::global()->async(group, [components = state.components.diagnostics] {
    TKSDKLog::addClient(components->proxyClient());
    TKSDKLog::addClient(components->exceptionClient());
  });

  // Only the variable's presence counts: set to "0" or to nothing, it still silences the lines at
  // the end of this constructor. Other logging is not affected by this flag.
  const bool logsDisabled = std::getenv("TRAKELLE_DISABLE_LOGS") != nullptr;

  KeychainStatus migrationStatus = 0;
  // migrationStatus is a local captured by reference, which works only because group.wait() below
  // keeps this frame alive until the block is done. Taking the block out of the group, or
  // returning before the wait, would leave it writing to a dead variable.
  state.serial->async(group, [weakState = std::weak_ptr<TKSDKFacadeState>(state_), &migrationStatus] {
    if (auto state = weakState.lock()) migrationStatus = TKSDKFacadeAssembly::readyFirstLaunch(*state);
  });

  registerForLifecycleNotifications();
  // After this wait migrationStatus is final, the log clients are attached, and the first-launch
  // preparation is complete before any caller can use the instance.
  group.wait();

  if (!logsDisabled) {
    constexpr std::uint64_t kShown = TKSDKLogFlag::Ordinary | TKSDKLogFlag::AlwaysShow;
    tklogFlag(kShown, "Trakelle SDK version %@ started build (%@)", TKSDKVersion::kSDKVersion,
              TKSDKVersion::kBuildNumber);
    tklogFlag(kShown, "Keychain items migration status: %d", migrationStatus);
    if (storageStatus != 0) {
      tklogFlag(kShown, "Trakelle SDK migration: `%@`. Result: %hhd\n", state.appGroupName, storageStatus);
    }
  }
}

// Removes what registerForLifecycleNotifications() added. After a termination notice two of these
// tokens have already been removed, so the centre is then given them a second time.
TrakelleLib::~TrakelleLib() {
  auto& center = Platform::notificationCenter();
  for (auto token : observers_) center.removeObserver(token);
}

// The observers capture the state weakly and never capture this object. A notification that
// arrives late therefore finds an empty pointer instead of a destroyed facade, and a registered
// observer does not keep the state alive.
void TrakelleLib::registerForLifecycleNotifications() {
  auto& center = Platform::notificationCenter();
  const std::weak_ptr<TKSDKFacadeState> weakState = state_;
  auto background =
      center.addObserver(UIApplicationDidEnterBackgroundNotification, nullptr, [weakState](const Notification&) {
        if (auto state = weakState.lock()) TKSDKFacadeAssembly::didEnterBackground(*state);
      });
  auto active = center.addObserver(UIApplicationDidBecomeActiveNotification, nullptr, [weakState](const Notification&) {
    auto state = weakState.lock();
    if (!state) return;
    // The notification may arrive on another thread, so the call is passed on to the serial queue.
    // The client is copied into the block, which then no longer needs the state.
    state->serial->async([client = state->iAdClient] { client->trackingAuthorizationStatus(); });
  });
  // Termination stops the observers that would react to what comes after it.
  auto tokens = std::make_shared<std::vector<NotificationCenter::ObserverToken>>();
  // The handler has to remove its own token, which exists only once addObserver has returned. So
  // it captures a shared list that is still empty here and is filled just below. The list holds
  // the background and terminate tokens; the active observer is not in it and stays until the
  // destructor.
  auto terminate =
      center.addObserver(UIApplicationWillTerminateNotification, nullptr, [weakState, tokens](const Notification&) {
        auto& center = Platform::notificationCenter();
        for (auto token : *tokens) center.removeObserver(token);
        if (auto state = weakState.lock()) {
          state->components.skan->cancelConversionValueTimer();
        }
      });
  *tokens = {background, terminate};
  observers_ = {background, active, terminate};
}

// ---- configuration --------------------------------------------------------------------

void TrakelleLib::setTrakelleDevKey(const std::string& devKey) {
  // An empty key changes nothing: the previous key stays and none of the notifications below go
  // out.
  if (devKey.empty()) {
    tklog("[SET] Trakelle SDK developer key not valid to serve");
    return;
  }
  // A warning only. A key of 10 characters logs this line and is stored all the same; one of 11
  // passes silently.
  if (characterCount(devKey) <= 10) tklog("[SET] Trakelle SDK developer key wrong length");
  state_->write([&](Config& c) { c.devKey = devKey; });
  state_->components.diagnostics->setExceptionDevKey(devKey);
  // Masked before the first line that could show it: the read waits until the console has
  // taken the new key, so no line logged from here on can overtake it.
  state_->console->setExceptionalString(devKey);
  (void)state_->console->exceptionalString();
  tklog("[SET] Trakelle developer key: %@", devKey);
  // The components are told on the serial queue, in this order, after the key is already in the
  // configuration, so whatever they read there is the new key. If the instance goes away first,
  // the block finds no state and does nothing.
  state_->serial->async([weakState = std::weak_ptr<TKSDKFacadeState>(state_)] {
    auto state = weakState.lock();
    if (!state) return;
    state->updateAPIGateway(2);
    state->components.remoteConfig->willUpdateConfig();
    state->components.skan->willResolveSKRules();
    state->components.deepLink->didSetAppIdentity();
    state->uninstallRegistration->didSetAppIdentity();
  });
  // Called on the caller's thread as soon as the block above is queued, so it may run before that
  // block. It can count on the stored key, but not on the components having been told.
  pipeline_->developerKeySet();
}

std::string TrakelleLib::trakelleDevKey() const { return state_->devKey(); }

void TrakelleLib::setAppleAppID(const std::string& appleAppID) {
  // As with the developer key, an empty value keeps the previous id and skips everything below.
  if (appleAppID.empty()) {
    tklog("`Apple ID` is missing. SDK will work not properly");
    return;
  }
  std::string id = appleAppID;
  // "id123456" becomes "123456". The comparison is case-sensitive and a single prefix is removed,
  // so "ID123456" stays whole and sets off the digit warning below.
  if (id.starts_with("id")) {
    tklog("`Apple ID` has been modified by removing `id` at prefix");
    id.erase(0, 2);
  }
  // Also only a warning: an id with other characters is still stored and used for the route.
  if (id.find_first_not_of("0123456789") != std::string::npos) {
    tklog("`Apple ID` should has decimal character set. SDK will work not properly");
  }
  state_->write([&](Config& c) { c.appleAppID = id; });
  state_->components.diagnostics->setExceptionAppleAppID(id);
  tklog("[SET] Apple app ID: %@", id);
  // A host the app chose itself stays; only the placeholder gives way to the per-app one.
  const auto route = state_->write([&](Config& c) -> std::shared_ptr<const TKSDKRouter> {
    // The check and the replacement happen inside one write, so no other configuration write can
    // come between them. A null result means the route was left alone, and diagnostics is then not
    // given a new one.
    if (c.route->hostType() != TKSDKRouter::HostTypeDefault) return nullptr;
    c.route = std::make_shared<TKSDKRouter>(TKSDKRouter::withAppleId(id));
    return c.route;
  });
  if (route) state_->components.diagnostics->setExceptionRouter(*route);
  state_->serial->async([weakState = std::weak_ptr<TKSDKFacadeState>(state_)] {
    auto state = weakState.lock();
    if (!state) return;
    state->updateAPIGateway(4);
    state->components.remoteConfig->willUpdateConfig();
    state->components.skan->willResolveSKRules();
    state->components.deepLink->didSetAppIdentity();
    state->uninstallRegistration->didSetAppIdentity();
  });
  // Comes after the id and, where it applies, the per-app route have been written, so replayed
  // requests find both. Like developerKeySet(), it does not wait for the block queued above.
  pipeline_->replayCachedRequests();
}

std::string TrakelleLib::appleAppID() const { return state_->appleAppID(); }

void TrakelleLib::setCustomerUserID(std::optional<std::string> customerUserID) {
  // Logged before the write, which moves the value away. Passing null clears the stored id.
  tklog("[SET] CustomerUserID: %@", customerUserID);
  state_->write([&](Config& c) { c.customerUserID = std::move(customerUserID); });
}

std::optional<std::string> TrakelleLib::customerUserID() const {
  return state_->read([](const Config& c) { return c.customerUserID; });
}

void TrakelleLib::setAdditionalData(const std::optional<Value>& customData) {
  tklog("[SET] AdditionalData: %@", customData);
  // Null is ignored, so it does not clear data set earlier.
  if (!customData) return;
  std::string text = tksdk_stringify(*customData);
  const std::size_t recordBytes = TKSDKEventSize::additionalDataBytes(text);
  // Every event's record carries it: this much would make each one a record the next run
  // could not read back.
  if (!TKSDKEventSize::additionalDataFits(recordBytes)) {
    // The size in the message is that of the text itself, while the check used the size the text
    // takes up in a record. The two can differ.
    tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
              "[SET] AdditionalData of %@ bytes not set: no event could carry it; the previous one is kept",
              std::to_string(text.size()));
    return;
  }
  // Text, record size and value change in one write, so a reader cannot pair the size of one value
  // with the text of another. takesEvent() relies on the stored size and does not turn the data
  // into text again for each event.
  state_->write([&](Config& c) {
    c.customDataString = std::move(text);
    c.customDataRecordBytes = recordBytes;
    c.customData = customData;
  });
}

std::optional<Value> TrakelleLib::customData() const {
  return state_->read([](const Config& c) { return c.customData; });
}

// Entries that are not strings are dropped with a warning and the rest are kept in order. A
// cryptType of 0 keeps them as given; any other value stores SHA-256 digests. For two strings and
// a number with cryptType 1, the result is {"sha256_el_arr": [digest, digest]}.
void TrakelleLib::setUserEmails(const std::vector<Value>& emails, std::int64_t cryptType) {
  Value::Array kept;
  bool hashed = false;
  for (const auto& email : emails) {
    const auto* text = email.getIf<std::string>();
    if (!text) {
      tklogFlag(TKSDKLogFlag::Error, "Warning: email provided are not in the right format.");
      continue;
    }
    if (cryptType != 0) {
      kept.emplace_back(TrakelleUtils::sha256(*text));
      hashed = true;
    } else {
      kept.emplace_back(*text);
    }
  }
  // The key follows what was really hashed, not cryptType. With no usable entry the flag stays
  // false and the result is "plain_el_arr" with an empty array, whatever cryptType was.
  std::string json =
      tksdk_stringify(Value(Value::Dictionary{{hashed ? "sha256_el_arr" : "plain_el_arr", std::move(kept)}}));
  state_->write([&](Config& c) { c.userEmails = std::move(json); });
}

// Takes JSON that is already built and stores it as given, without the filtering or hashing of the
// other overload. Null clears the value, and the later of the two calls wins.
void TrakelleLib::setUserEmails(std::optional<std::string> userEmailsJSON) {
  state_->write([&](Config& c) { c.userEmails = std::move(userEmailsJSON); });
}

std::optional<std::string> TrakelleLib::userEmails() const {
  return state_->read([](const Config& c) { return c.userEmails; });
}

void TrakelleLib::setCurrentDeviceLanguage(std::optional<std::string> language) {
  // Unlike the neighbouring setters, this one writes on the serial queue. currentDeviceLanguage()
  // called straight afterwards can still return the old value.
  state_->serial->async(
      [weakState = std::weak_ptr<TKSDKFacadeState>(state_), language = std::move(language)]() mutable {
        auto state = weakState.lock();
        if (!state) return;
        tklog("[LANG] Will set device language: %@", language);
        state->write([&](Config& c) { c.currentDeviceLanguage = std::move(language); });
      });
}

std::optional<std::string> TrakelleLib::currentDeviceLanguage() const {
  return state_->read([](const Config& c) { return c.currentDeviceLanguage; });
}

// Keeps only the SHA-256 digest, so phoneNumber() returns the digest and not the number that was
// passed in. Null clears it. Hashing is done before the write, so the configuration is not held
// during it.
void TrakelleLib::setPhoneNumber(const std::optional<std::string>& phoneNumber) {
  std::optional<std::string> digest;
  if (phoneNumber) digest = TrakelleUtils::sha256(*phoneNumber);
  state_->write([&](Config& c) { c.phoneNumber = std::move(digest); });
}

std::optional<std::string> TrakelleLib::phoneNumber() const {
  return state_->read([](const Config& c) { return c.phoneNumber; });
}

void TrakelleLib::setReferrerURL(const std::optional<std::string>& referrerURL) {
  tklog("Referrer URL: %@", referrerURL);
  state_->write([&](Config& c) { c.referrerURL = referrerURL; });
}

void TrakelleLib::setIsDebug(bool isDebug) {
  state_->write([&](Config& c) { c.isDebug = isDebug; });
  // Set before the line below, so that the notice is already logged under the debug option.
  state_->console->setLoggerOption(isDebug ? 1 : 0);
  if (isDebug) tklog("* Trakelle is set to debug mode. This should only be used in development environment! *");
}

bool TrakelleLib::isDebug() const {
  return state_->read([](const Config& c) { return c.isDebug; });
}

void TrakelleLib::setShouldCollectDeviceName(bool shouldCollectDeviceName) {
  tklog("[SET] ShouldCollectDeviceName: %@", shouldCollectDeviceName ? "true" : "false");
  state_->write([&](Config& c) { c.shouldCollectDeviceName = shouldCollectDeviceName; });
}

bool TrakelleLib::shouldCollectDeviceName() const {
  return state_->read([](const Config& c) { return c.shouldCollectDeviceName; });
}

void TrakelleLib::setUseReceiptValidationSandbox(bool useSandbox) {
  state_->write([&](Config& c) { c.useReceiptValidationSandbox = useSandbox; });
  tklog(
      "* * * Trakelle is set to verify in app purchases on Apple sandbox. This should only be used in "
      "development enviornment!!!! * * *");
}

bool TrakelleLib::useReceiptValidationSandbox() const {
  return state_->read([](const Config& c) { return c.useReceiptValidationSandbox; });
}

void TrakelleLib::setUseUninstallSandbox(bool useSandbox) {
  state_->write([&](Config& c) { c.useUninstallSandbox = useSandbox; });
}

bool TrakelleLib::useUninstallSandbox() const {
  return state_->read([](const Config& c) { return c.useUninstallSandbox; });
}

void TrakelleLib::setIsStopped(bool isStopped) {
  // The old value is taken in the same write that stores the new one. Of two threads releasing the
  // switch together, only one sees the change from true to false, and the resume steps run once.
  const bool wasStopped = state_->write([&](Config& c) { return std::exchange(c.isStopped, isStopped); });
  // Records that the switch has been used at all, not its position: true is stored even when the
  // call passes false.
  state_->storage->setBool(true, TKSDKStorageKey::StopTrackingUsed);
  // Only a real release resumes work. Calls that go from false to false, or that stop the SDK, end
  // here.
  if (wasStopped && !isStopped) {
    pipeline_->stopSwitchReleased();
    state_->uninstallRegistration->didReleaseStopSwitch();
  }
}

bool TrakelleLib::isStopped() const { return state_->isStopped(); }

void TrakelleLib::setPluginInfoWith(std::int64_t plugin, std::optional<std::string> pluginVersion,
                                    const std::optional<Value>& additionalParams) {
  TKSDKPluginInfo info(plugin, std::move(pluginVersion), additionalParams);
  // The same object goes to the configuration and to diagnostics, so events and exception reports
  // describe the same plugin.
  state_->write([&](Config& c) { c.pluginInfo = info; });
  state_->components.diagnostics->setExceptionPluginInfo(info);
}

void TrakelleLib::setHost(const std::optional<std::string>& host, const std::optional<std::string>& hostPrefix) {
  // A missing host leaves the current route alone, and a prefix passed with it is ignored too.
  if (!host || host->empty()) {
    tklogFlag(TKSDKLogFlag::Error, "hostname was empty or null - call for setHost is skipped");
    return;
  }
  // A view into the caller's string, valid only until this method returns. A missing prefix is
  // passed on as missing, not as an empty string.
  std::optional<std::string_view> prefix;
  if (hostPrefix) prefix = *hostPrefix;
  // Replaces the route whatever it was. setAppleAppID() later leaves such a host alone as long as
  // its type is no longer the default one.
  state_->setRoute(std::make_shared<TKSDKRouter>(TKSDKRouter::withHost(*host, prefix)));
}

std::optional<std::string> TrakelleLib::host() const { return state_->route()->host(); }

std::optional<std::string> TrakelleLib::hostPrefix() const { return state_->route()->hostPrefix(); }

void TrakelleLib::setDisableAdvertisingIdentifier(bool disable) {
  // This switch and the Apple Ads one below are kept by iAdClient and not in Config, so they are
  // set and read there directly.
  state_->iAdClient->setDisableAdvertisingIdentifier(disable);
}

bool TrakelleLib::disableAdvertisingIdentifier() const { return state_->iAdClient->disableAdvertisingIdentifier(); }

void TrakelleLib::setDisableAppleAdsAttribution(bool disable) {
  state_->iAdClient->setDisableAppleAdsAttribution(disable);
}

bool TrakelleLib::disableAppleAdsAttribution() const { return state_->iAdClient->disableAppleAdsAttribution(); }

void TrakelleLib::waitForATTUserAuthorizationWithTimeoutInterval(double timeoutSeconds) {
  state_->iAdClient->addAdvertisingIdentifierObserverWithTimeoutInterval(timeoutSeconds);
}

void TrakelleLib::setRemoteDebuggerV2Enabled(bool enabled) {
  auto client = state_->components.diagnostics->remoteDebuggerClient();
  if (!client) return;
  // The option is set before the client joins the log, so the first line it receives is already
  // handled under it.
  client->setLoggerOption(enabled ? 1 : 0);
  if (enabled) {
    TKSDKLog::addClient(client);
  } else {
    TKSDKLog::removeClient(client);
  }
}

void TrakelleLib::setProxyManagerDisabled(bool disabled) {
  // The constructor attaches this client, so it takes part in logging until it is disabled here.
  // With no client, the call does nothing.
  auto client = state_->components.diagnostics->proxyClient();
  if (!client) return;
  if (disabled) {
    TKSDKLog::removeClient(client);
  } else {
    TKSDKLog::addClient(client);
  }
}

bool TrakelleLib::isProxyManagerDisabled() const { return true; }

void TrakelleLib::enableFacebookDeferredApplinksWithClass(std::optional<std::string> className) {
  state_->write([&](Config& c) { c.facebookAppLinkClass = std::move(className); });
}

void TrakelleLib::setMinTimeBetweenSessions(std::uint64_t seconds) {
  state_->write([&](Config& c) { c.minTimeBetweenSessions = seconds; });
}

std::uint64_t TrakelleLib::minTimeBetweenSessions() const {
  return state_->read([](const Config& c) { return c.minTimeBetweenSessions; });
}

void TrakelleLib::setCurrencyCode(std::optional<std::string> currencyCode) {
  state_->write([&](Config& c) { c.currencyCode = std::move(currencyCode); });
}

std::optional<std::string> TrakelleLib::currencyCode() const {
  return state_->read([](const Config& c) { return c.currencyCode; });
}

void TrakelleLib::setAppInviteWaypathID(std::optional<std::string> waypathID) {
  state_->write([&](Config& c) { c.appInviteWaypathID = std::move(waypathID); });
}

std::optional<std::string> TrakelleLib::appInviteWaypathID() const {
  return state_->read([](const Config& c) { return c.appInviteWaypathID; });
}

void TrakelleLib::setAnonymizeUser(bool anonymizeUser) {
  state_->write([&](Config& c) { c.anonymizeUser = anonymizeUser; });
}

bool TrakelleLib::anonymizeUser() const {
  return state_->read([](const Config& c) { return c.anonymizeUser; });
}

void TrakelleLib::setDisableCollectASA(bool disable) {
  state_->write([&](Config& c) { c.disableCollectASA = disable; });
}

bool TrakelleLib::disableCollectASA() const {
  return state_->read([](const Config& c) { return c.disableCollectASA; });
}

void TrakelleLib::setDisableIDFVCollection(bool disable) {
  state_->write([&](Config& c) { c.disableIDFVCollection = disable; });
}

void TrakelleLib::setDisableSKAdNetwork(bool disable) {
  tklog("[SKAd] SKAdNetwork is %@ by the developer\n", disable ? "disabled" : "enabled");
  // The configuration is written before the component is told, so it finds the new value if it
  // looks there.
  state_->write([&](Config& c) { c.disableSKAdNetwork = disable; });
  state_->components.skan->didChangeSKAdNetworkDisabled(disable);
}

bool TrakelleLib::disableSKAdNetwork() const {
  return state_->read([](const Config& c) { return c.disableSKAdNetwork; });
}

bool TrakelleLib::disableIDFVCollection() const {
  return state_->read([](const Config& c) { return c.disableIDFVCollection; });
}

void TrakelleLib::setResolveDeepLinkURLs(std::vector<std::string> hosts) {
  state_->setResolveDeepLinkURLs(std::move(hosts));
}

std::vector<std::string> TrakelleLib::resolveDeepLinkURLs() const { return state_->resolveDeepLinkURLs(); }

void TrakelleLib::setWaypathCustomDomains(std::vector<std::string> domains) {
  state_->write([&](Config& c) { c.waypathCustomDomains = std::move(domains); });
}

std::vector<std::string> TrakelleLib::waypathCustomDomains() const {
  return state_->read([](const Config& c) { return c.waypathCustomDomains; });
}

void TrakelleLib::setFacebookDeferredAppLink(std::optional<std::string> link) {
  state_->write([&](Config& c) { c.facebookDeferredAppLink = std::move(link); });
}

std::optional<std::string> TrakelleLib::facebookDeferredAppLink() const {
  return state_->read([](const Config& c) { return c.facebookDeferredAppLink; });
}

void TrakelleLib::setDeepLinkTimeout(std::uint64_t milliseconds) {
  // In milliseconds, whereas minTimeBetweenSessions is in seconds.
  state_->write([&](Config& c) { c.deepLinkTimeout = milliseconds; });
}

std::uint64_t TrakelleLib::deepLinkTimeout() const {
  return state_->read([](const Config& c) { return c.deepLinkTimeout; });
}

void TrakelleLib::setSkipDDLResult(bool skip) {
  state_->write([&](Config& c) { c.skipDDLResult = skip; });
}

bool TrakelleLib::skipDDLResult() const {
  return state_->read([](const Config& c) { return c.skipDDLResult; });
}

void TrakelleLib::setSkipAdvancedJailbreakValidation(bool skip) {
  state_->write([&](Config& c) { c.skipAdvancedJailbreakValidation = skip; });
}

bool TrakelleLib::skipAdvancedJailbreakValidation() const {
  return state_->read([](const Config& c) { return c.skipAdvancedJailbreakValidation; });
}

void TrakelleLib::setVPNCollectionEnabled(bool enabled) {
  state_->write([&](Config& c) { c.VPNCollectionEnabled = enabled; });
}

bool TrakelleLib::VPNCollectionEnabled() const {
  return state_->read([](const Config& c) { return c.VPNCollectionEnabled; });
}

void TrakelleLib::setIsAppClip(bool isAppClip) {
  state_->write([&](Config& c) { c.isAppClip = isAppClip; });
}

bool TrakelleLib::isAppClip() const {
  return state_->read([](const Config& c) { return c.isAppClip; });
}

std::vector<std::string> TrakelleLib::cachedHTTPRedirections() const { return state_->cachedHTTPRedirections(); }

void TrakelleLib::setCachedHTTPRedirections(std::vector<std::string> hosts) {
  state_->setCachedHTTPRedirections(std::move(hosts));
}

std::optional<std::string> TrakelleLib::advertisingIdentifier() const {
  return state_->read([](const Config& c) { return c.advertisingIdentifier; });
}

std::string TrakelleLib::getSDKVersion() const {
  return formatString("version: %@ (build %@)", TKSDKVersion::kSDKVersion, TKSDKVersion::kBuildNumber);
}

void TrakelleLib::sendException() {
  // A made-up error, not a failure that took place: it sends something recognisable down the
  // exception path.
  const auto error = TKSDKError::errorWithDomain("NSCocoaErrorDomain", 10, Value(Value::Dictionary{{"key", "value"}}),
                                                 std::nullopt, nullptr);
  TKSDKLog::logException("TrakelleLib_sendException", formatString("Dummy error for debugging: %@", error));
}

void TrakelleLib::remoteDebuggingCallWithData(const std::string& data) {
  TKSDKFacadeLogUploads(state_).remoteDebuggingCall(data);
}

void TrakelleLib::remoteDebuggingCallV2WithData(const std::string& data) {
  TKSDKFacadeLogUploads(state_).remoteDebuggingCallV2(data);
}

// ---- sessions and identity ------------------------------------------------------------

void TrakelleLib::start() { startWithCompletionHandler(nullptr); }

void TrakelleLib::startWithCompletionHandler(Completion completion) {
  // Tracking begins on the caller's thread, before the block is queued, so a flush() right after
  // start() already counts this start. start() passes an empty completion through here as well.
  completion = inFlight_->track(std::move(completion));
  // Weak pointers keep a waiting block from prolonging the life of an instance that has been
  // reset. Both must still exist when the block runs, or the start is skipped.
  state_->serial->async([weakState = std::weak_ptr<TKSDKFacadeState>(state_),
                         weakPipeline = std::weak_ptr<TKSDKRequestPipeline>(pipeline_),
                         completion = std::move(completion)]() mutable {
    auto state = weakState.lock();
    auto pipeline = weakPipeline.lock();
    if (state && pipeline) TKSDKSessionStart::run(*state, *pipeline, std::move(completion));
  });
}

std::string TrakelleLib::getTrakelleUID() const { return state_->identity->getTrakelleUID(); }

std::string TrakelleLib::getOriginalTrakelleId() const { return state_->identity->getOriginalTrakelleId(); }

double TrakelleLib::installDate() const { return state_->identity->installDate(); }

// ---- events ---------------------------------------------------------------------------

void TrakelleLib::logEvent(const std::string& name, const std::optional<Value>& values) {
  logEventWithEventName(name, values, nullptr);
}

void TrakelleLib::logEventWithEventName(const std::string& name, const std::optional<Value>& values,
                                        Completion completion) {
  // A refused event gets no ticket and never reaches the pipeline, so flush() does not wait for
  // it.
  if (!takesEvent(name, values)) {
    if (completion) {
      auto error = TKSDKError::errorWithDomain(TKSDKError::kEventDomain, TKSDKError::Code::EventTooLarge, std::nullopt,
                                               std::string(TKSDKError::Message::EventTooLarge), nullptr);
      // The caller hears through the serial queue and never from inside its own call. The block
      // owns the completion and the error, so it does not depend on this object still existing.
      state_->serial->async(
          [completion = std::move(completion), error = std::move(error)] { completion(std::nullopt, error); });
    }
    return;
  }
  queueEvent(name, values, std::move(completion));
}

bool TrakelleLib::takesEvent(const std::string& name, const std::optional<Value>& values) const {
  // Refused now, said aloud: cached, it would be a record the next run deletes unread.
  const auto additionalBytes = state_->read([](const Config& c) { return c.customDataRecordBytes; });
  // Name, values and the additional data every event carries are weighed together. An event that
  // fits by itself can therefore be refused once large additional data has been set.
  if (TKSDKEventSize::fitsOneRecord(name, values, additionalBytes)) return true;
  tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow, "[EVENT] \"%@\" not sent: %@", name,
            std::string(TKSDKError::Message::EventTooLarge));
  return false;
}

void TrakelleLib::queueEvent(const std::string& name, const std::optional<Value>& values, Completion completion) {
  // The ticket is taken here, in the caller's thread, so the event counts as in flight before
  // logEvent returns and a following flush() cannot overlook it.
  pipeline_->logEvent(name, values, std::move(completion), inFlight_->ticket());
}

void TrakelleLib::logLocation(double longitude, double latitude) {
  // Longitude is the first parameter and latitude the second. The event takes the ordinary route,
  // size check included.
  logEvent("tk_location_coordinates", Value(Value::Dictionary{{"tk_long", longitude}, {"tk_lat", latitude}}));
}

// ---- whole configuration and shutdown ------------------------------------------------

void TrakelleLib::setOptions(const TrakelleOptions& o) {
  // Switches first, then the host, then the key and the id: the id replays cached requests
  // and keeps a host the app chose, so everything they depend on is in place by then.
  if (o.isDebug) setIsDebug(*o.isDebug);
  // Options that are absent leave the current setting untouched. Each present one goes through its
  // public setter, so the same refusals apply: additional data that is too large is dropped while
  // the options after it still take effect.
  if (o.isStopped) setIsStopped(*o.isStopped);
  if (o.minTimeBetweenSessions) setMinTimeBetweenSessions(*o.minTimeBetweenSessions);
  if (o.deepLinkTimeout) setDeepLinkTimeout(*o.deepLinkTimeout);
  if (o.customerUserID) setCustomerUserID(o.customerUserID);
  if (o.additionalData) setAdditionalData(o.additionalData);
  if (o.currencyCode) setCurrencyCode(o.currencyCode);
  if (o.currentDeviceLanguage) setCurrentDeviceLanguage(o.currentDeviceLanguage);
  if (o.phoneNumber) setPhoneNumber(o.phoneNumber);
  if (o.appInviteWaypathID) setAppInviteWaypathID(o.appInviteWaypathID);
  if (o.referrerURL) setReferrerURL(o.referrerURL);
  if (o.facebookDeferredAppLink) setFacebookDeferredAppLink(o.facebookDeferredAppLink);
  if (o.anonymizeUser) setAnonymizeUser(*o.anonymizeUser);
  if (o.shouldCollectDeviceName) setShouldCollectDeviceName(*o.shouldCollectDeviceName);
  if (o.disableCollectASA) setDisableCollectASA(*o.disableCollectASA);
  if (o.disableIDFVCollection) setDisableIDFVCollection(*o.disableIDFVCollection);
  if (o.disableAdvertisingIdentifier) setDisableAdvertisingIdentifier(*o.disableAdvertisingIdentifier);
  if (o.disableAppleAdsAttribution) setDisableAppleAdsAttribution(*o.disableAppleAdsAttribution);
  if (o.useReceiptValidationSandbox) setUseReceiptValidationSandbox(*o.useReceiptValidationSandbox);
  if (o.useUninstallSandbox) setUseUninstallSandbox(*o.useUninstallSandbox);
  if (o.skipDDLResult) setSkipDDLResult(*o.skipDDLResult);
  if (o.skipAdvancedJailbreakValidation) setSkipAdvancedJailbreakValidation(*o.skipAdvancedJailbreakValidation);
  if (o.VPNCollectionEnabled) setVPNCollectionEnabled(*o.VPNCollectionEnabled);
  if (o.isAppClip) setIsAppClip(*o.isAppClip);
  if (o.resolveDeepLinkURLs) setResolveDeepLinkURLs(*o.resolveDeepLinkURLs);
  if (o.waypathCustomDomains) setWaypathCustomDomains(*o.waypathCustomDomains);
  // A prefix without a host has no effect. The host must be set before the id below, which would
  // otherwise put a per-app route in place first.
  if (o.host) setHost(o.host, o.hostPrefix);
  if (o.devKey) setTrakelleDevKey(*o.devKey);
  if (o.appleAppID) setAppleAppID(*o.appleAppID);
}

// Returns true once no request is in flight, the serial queue has run what was queued and the
// buffer is empty, and false when time runs out. Do not call it from the serial queue or the
// buffer's queue: the probes it sends there could not run while it blocks them, and it would
// always time out.
bool TrakelleLib::flush(double timeoutSeconds) {
  // NaN passes the clamp below unchanged, and turning it into clock ticks is undefined.
  if (std::isnan(timeoutSeconds)) return false;
  using Clock = std::chrono::steady_clock;
  // Seconds beyond what the clock can count (infinity included) mean "until done": the
  // conversion to the clock's ticks would overflow.
  constexpr double kLongestWait = 100.0 * 365 * 24 * 3600;
  // Negative values become 0. The upper limit is 3,153,600,000 seconds; in nanosecond ticks that
  // is about 3.15e18, below the 9.22e18 a signed 64-bit count can hold.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                           std::clamp(timeoutSeconds, 0.0, kLongestWait)));
  // Request preparation passes through the main queue: a caller on the main thread keeps
  // it moving, or the wait could never end. The queue may be claimed by another thread
  // between this look and a drain: the drain then leaves it to that thread.
  const bool onMain = MainLoop::shared().isMainThread();
  struct Look {
    std::atomic<int> answered{0};
    std::atomic<bool> bufferEmpty{false};
  };
  // Whether the serial queue has run what was queued before now and the buffer holds
  // nothing: each is asked on its own queue, where its state is safe to read.
  auto look = [this] {
    // Shared with both blocks, because a timed-out flush() returns while they may still be queued;
    // a result on the stack would be gone by the time they wrote to it.
    auto result = std::make_shared<Look>();
    // The block does nothing but report. On a serial queue, its turn coming proves that everything
    // queued earlier has run.
    state_->serial->async([result] { result->answered.fetch_add(1); });
    auto buffer = state_->networkBuffer;
    buffer->bufferQueue()->async([result, buffer] {
      // Stored before the counter goes up, so whoever sees two answers also sees the final value.
      // Both lists are checked, since a request in either is not finished.
      result->bufferEmpty = buffer->currentElements().empty() && buffer->lockedElements().empty();
      result->answered.fetch_add(1);
    });
    return result;
  };
  // What waits out a back-off after a failure is tried now: the caller is waiting for it.
  state_->networkBuffer->flushNow();
  // Waits about 2 ms between looks so as not to spin, and on the main thread gives the main queue
  // a turn first.
  auto pause = [onMain] {
    if (onMain) MainLoop::shared().drainIfMain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // A try that fails while the caller waits starts a new back-off, which would hold the
  // request for the rest of the wait although the network may be back: while it waits,
  // the caller's requests are tried at this pace instead.
  constexpr auto kRetryWhileWaiting = std::chrono::milliseconds(500);
  // The first retry comes half a second from now because a flush has just been requested. A wait
  // of 2 seconds leaves room for about three of them, at 0.5, 1.0 and 1.5 seconds.
  auto nextTry = Clock::now() + kRetryWhileWaiting;
  for (;;) {
    if (onMain) MainLoop::shared().drainIfMain();
    if (Clock::now() >= nextTry) {
      state_->networkBuffer->flushNow();
      nextTry = Clock::now() + kRetryWhileWaiting;
    }
    // The queues are asked only when nothing is in flight, since the answer could not be yes
    // before that. Each pass asks afresh, because an earlier answer says nothing about work added
    // since.
    if (inFlight_->count() == 0) {
      const auto result = look();
      while (result->answered.load() < 2 && Clock::now() < deadline) pause();
      // The count is read again because a block that ran during the look, or another thread, may
      // have added a request. If so, the loop goes round once more.
      if (result->answered.load() == 2 && result->bufferEmpty.load() && inFlight_->count() == 0) break;
    }
    // Checked after the look, so even a timeout of 0 gets one pass, and work that finishes at the
    // last moment still counts as success.
    if (Clock::now() >= deadline) return false;
    pause();
  }
  // Log lines are flushed only on success; a timeout returns without this step.
  TKSDKLog::flush();
  return true;
}

TrakelleLib::DeliveryReport TrakelleLib::deliveryReport() const {
  // The three figures are read one after another with no common lock, so a request that moves in
  // between can show up in two of them or in none. The cache figure comes from a static call and
  // is not tied to this instance.
  DeliveryReport report;
  report.notAnswered = inFlight_->count();
  report.inJournal = pipeline_->journalOpenRecords();
  report.inCache = TKSDKEventCache::fileCount();
  return report;
}

// ---- purchases -------------------------------------------------------------------------

namespace {

// Serial queue: the configuration as the purchase is taken, and what its requests go through.
TKSDKPurchaseContext purchaseContext(const TKSDKFacadeState& state,
                                     const std::shared_ptr<TKSDKRequestPipeline>& pipeline) {
  state.assertOnSerialQueue();
  // One snapshot supplies all the settings, so they belong to the same moment. Setters called
  // while the purchase is being validated do not change it.
  const auto config = state.snapshot();
  TKSDKPurchaseContext context;
  context.isStopped = config.isStopped;
  context.devKey = config.devKey;
  context.appleAppID = config.appleAppID;
  context.route = config.route;
  context.useReceiptValidationSandbox = config.useReceiptValidationSandbox;
  context.skipAdvancedJailbreakValidation = config.skipAdvancedJailbreakValidation;
  context.advertisingIdentifier = config.advertisingIdentifier;
  context.customerUserID = config.customerUserID;
  context.customData = config.customData;
  // The two ids are passed as functions and looked up when called, not here. Each holds the
  // identity object, so it can be called after this function has returned.
  context.uid = [identity = state.identity] { return identity->getTrakelleUID(); };
  context.originalUID = [identity = state.identity] { return identity->getOriginalTrakelleId(); };
  context.receipt = state.components.receipt;
  context.skan = state.components.skan;
  context.iAdClient = state.iAdClient;
  context.httpClient = state.httpClient;
  // A strong pointer: the pipeline lives at least as long as the context, although the queued
  // block held it only weakly.
  context.pipeline = pipeline;
  return context;
}

}  // namespace

void TrakelleLib::validateAndLogInAppPurchase(const std::optional<std::string>& productIdentifier,
                                              const std::optional<std::string>& price,
                                              const std::optional<std::string>& currency,
                                              const std::optional<std::string>& transactionId,
                                              const std::optional<Value>& additionalParameters, PurchaseSuccess success,
                                              PurchaseFailure failure) {
  // The parameters are references that may be gone when the block runs, so their values are copied
  // into the purchase first.
  TKSDKReceiptValidation::Purchase purchase{productIdentifier, price, currency, transactionId, additionalParameters};
  state_->serial->async([weakState = std::weak_ptr<TKSDKFacadeState>(state_),
                         weakPipeline = std::weak_ptr<TKSDKRequestPipeline>(pipeline_), purchase = std::move(purchase),
                         success = std::move(success), failure = std::move(failure)]() mutable {
    auto state = weakState.lock();
    auto pipeline = weakPipeline.lock();
    if (!state || !pipeline) return;
    // The context is built here and not in the caller's thread, as it has to be on the serial
    // queue. The purchase thus uses the settings in force when its turn comes, including any
    // changed after the app's call.
    TKSDKReceiptValidation::validateAndLogInAppPurchase(purchaseContext(*state, pipeline), std::move(purchase),
                                                        std::move(success), std::move(failure));
  });
}

void TrakelleLib::validateAndLogInAppPurchase(
    const TrakellePurchaseDetails& details, const std::optional<Value>& extraEventValues,
    std::function<void(const TKSDKValidateAndLogResult& result)> completionHandler) {
  // Follows the same path as the other overload, with the details and extra values copied into the
  // block and one completion for the result.
  state_->serial->async([weakState = std::weak_ptr<TKSDKFacadeState>(state_),
                         weakPipeline = std::weak_ptr<TKSDKRequestPipeline>(pipeline_), details, extraEventValues,
                         completion = std::move(completionHandler)]() mutable {
    auto state = weakState.lock();
    auto pipeline = weakPipeline.lock();
    if (!state || !pipeline) return;
    TKSDKValidateAndLog::validateAndLogInAppPurchase(purchaseContext(*state, pipeline), details, extraEventValues,
                                                     std::move(completion));
  });
}

// ---- consent, data sharing, uninstall measurement -----------------------------------

void TrakelleLib::enableTCFDataCollection(bool shouldCollectConsentData) {
  state_->components.consent->setShouldCollectConsentData(shouldCollectConsentData);
}

void TrakelleLib::setConsentData(const std::optional<TrakelleConsent>& consent) {
  // Null leaves consent given earlier in place; it does not withdraw it.
  if (!consent) return;
  // The values are matched by position, so their order has to follow the fields of
  // TKSDKManualConsent.
  state_->components.consent->setManualConsentData(TKSDKManualConsent{
      consent->isUserSubjectToGDPR, consent->hasConsentForDataUsage, consent->hasConsentForAdsPersonalization});
}

void TrakelleLib::setSharingFilter(const std::optional<std::vector<std::string>>& partners) {
  // The filtered list is what gets stored, so sharingFilter() may return something other than what
  // was passed in.
  auto filter = TKSDKSharingFilter::filtered(partners);
  state_->write([&](Config& c) { c.sharingFilter = std::move(filter); });
}

void TrakelleLib::setSharingFilterForPartners(const std::vector<std::string>& partners) { setSharingFilter(partners); }

// Sends the single entry "all" through the same filtering as any other list, and replaces whatever
// filter was set before.
void TrakelleLib::setSharingFilterForAllPartners() { setSharingFilterForPartners({"all"}); }

std::optional<std::vector<std::string>> TrakelleLib::sharingFilter() const {
  return state_->read([](const Config& c) { return c.sharingFilter; });
}

void TrakelleLib::setPartnerDataWithPartnerId(const std::optional<std::string>& partnerId,
                                              const std::optional<Value>& partnerInfo) {
  // The partner map is changed in place inside one write, so two threads adding different partners
  // do not overwrite each other's entry.
  state_->write([&](Config& c) { TKSDKPartnerData::set(c.partnerInfo, partnerId, partnerInfo); });
}

void TrakelleLib::registerUninstall(const std::vector<std::uint8_t>& deviceToken) {
  state_->uninstallRegistration->registerUninstall(deviceToken);
}

TrakelleLib::SKANState TrakelleLib::skanState() const {
  SKANState out;
  // Read from the configuration before the switch to the serial queue, so it can be slightly older
  // than the values below.
  out.disabled = disableSKAdNetwork();
  const auto read = [&] {
    out.fineValue = state_->storage->skConversionValue();
    out.coarseValue = state_->storage->stringForKey(TKSDKStorageKey::SKAdCoarseConversionValue);
    out.windowEnded = state_->components.skan->isSKWindowExpired();
  };
  // The engine and its rule set belong to the serial queue.
  if (state_->isOnSerialQueue()) {
    read();
  } else {
    state_->serial->sync(read);
  }
  return out;
}

TrakelleLib::RemoteConfigState TrakelleLib::remoteConfigState() const {
  RemoteConfigState out;
  // Fetched once and used for every field, instead of asking again for each. With no configuration
  // held, the result keeps its defaults.
  const auto held = state_->components.remoteConfig->heldConfig();
  if (!held) return out;
  out.held = true;
  out.valid = held->parsed;
  out.version = held->version;
  out.expiresAt = held->nextFetchTime;
  out.features = held->features;
  return out;
}

}  // namespace trakelle
