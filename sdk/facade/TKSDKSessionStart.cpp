#include "facade/TKSDKSessionStart.h"

#include <atomic>

#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKPerformance.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKIdentity.h"
#include "platform/time/Clock.h"
#include "platform/base/Platform.h"
#include "platform/data/Format.h"
#include "platform/app/Runtime.h"
#include "privacy/TKSDKiAdClient.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {

std::atomic<bool>& searchAdsStepDone() {
  static std::atomic<bool> done{false};
  return done;
}

// Once per process. The pipeline stores the marker once the launch is queued: a start made
// before the app configured the client, or a launch the stop switch refused, must not use
// up the installation's one search-ads launch. `launchWasConfigured` is what this start's
// own launch saw: a key set while the start block runs must not send the search-ads launch
// ahead of (and so throttle) the installation's first launch.
void searchAdsStep(TKSDKFacadeState& state, TKSDKRequestPipeline& pipeline, bool launchWasConfigured) {
  if (searchAdsStepDone().load()) return;
  const bool disabled = state.read([](const TKSDKFacadeState::Config& c) { return c.disableCollectASA; });
  tklog("[iAD]: ASA disabled: %@", disabled ? "Yes" : "No");
  if (disabled || state.storage->dictionaryForKey(TKSDKStorageKey::SearchAdsAttribution)) {
    searchAdsStepDone().store(true);
    return;
  }
  if (!launchWasConfigured || !pipeline.passesChecks()) return;
  searchAdsStepDone().store(true);
  tklog("[iAD]: Send Atttribution request");
  // Refused by the stop switch before it was queued: a later start of this process may
  // send it.
  auto refused = [](const std::optional<Value>&, const std::optional<TKSDKError>& error) {
    if (error && error->domain() == TKSDKError::kEventDomain && error->code() == TKSDKError::Code::StopTracking) {
      searchAdsStepDone().store(false);
    }
  };
  pipeline.callServer("Launched", std::nullopt, TKSDKEventOptionSearchAdsLaunch | TKSDKEventOptionLaunch, refused);
}

// Where only the keychain kept the installation's search-ads launch, the store takes the
// marker back before this start's launch is built, so that the launch carries it as every
// later launch does; from the first start the disk allows, the store alone tells again.
void restoreSearchAdsMark(TKSDKFacadeState& state) {
  if (searchAdsStepDone().load()) return;
  const bool disabled = state.read([](const TKSDKFacadeState::Config& c) { return c.disableCollectASA; });
  if (disabled || state.storage->dictionaryForKey(TKSDKStorageKey::SearchAdsAttribution)) return;
  if (!state.identity->remembersLaunchMark(TKSDKIdentity::LaunchMark::searchAdsLaunch)) return;
  state.storage->setDictionary(TKSDKRequestPipeline::searchAdsMarker(), TKSDKStorageKey::SearchAdsAttribution);
  state.storage->save();
}

}  // namespace

void TKSDKSessionStart::resetOnceGuards() { searchAdsStepDone().store(false); }

void TKSDKSessionStart::run(TKSDKFacadeState& state, TKSDKRequestPipeline& pipeline,
                            TKSDKRequestPipeline::Completion completion) {
  state.assertOnSerialQueue();
  auto& storage = *state.storage;
  TKSDKLog::flush();
  tklog("Start");
  for (const char* name : {"ASIdentifierManager", "ADClient", "FBSDKAppEventsUtility"}) {
    tklog("[CLS] %@ %@", name, Platform::runtime().hasClass(name) ? "loaded" : "not found");
  }

  const auto timestamp = storage.TrakelleFirstLaunchTimestamp();
  // An unreadable store has lost nothing yet: calling this a first launch would report
  // the installation twice once the store reads again.
  const bool storeReadable = storage.isReadable();
  if (!storeReadable) tklog("[START] Storage could not be read; this launch is not treated as a first launch");
  bool isFirstLaunch = !timestamp && storeReadable && !pipeline.isFirstLaunchUnderWay();
  if (isFirstLaunch && state.identity->remembersLaunchMark(TKSDKIdentity::LaunchMark::firstLaunch)) {
    tklog("[START] The store lost this installation's first launch; the keychain kept it");
    isFirstLaunch = false;
    // Put back while the disk may take it: the keychain item stays, for a store lost again.
    // When it was is not known here; that it was is what the store's marker says.
    storage.setTrakelleFirstLaunchTimestamp(formatString("%f", Platform::clock()->now()));
    storage.save();
  }
  tklog("[START] isFirstLaunch: %s, timestamp: %@", isFirstLaunch ? "Yes" : "No", timestamp);
  if (isFirstLaunch) {
    auto token = state.iAdClient->appleAdsAttributionToken();
    state.write([&](TKSDKFacadeState::Config& c) { c.appleSearchAdsToken = std::move(token); });
    if (const auto status = state.components.skan->registerAppForAdNetworkAttribution()) {
      tklog("[SKAd] Register app for SKAdNetwork attribution with status code: %zd\n", *status);
    }
    state.performance->stop("first_launch.init_to_fg");
    state.performance->start("first_launch.from_fg");
  }

  const auto lastLaunch =
      state.read([](const TKSDKFacadeState::Config& c) { return c.lastEventTime.lastTime(kLaunchEventKey); });
  TKSDKEventOptions options = TKSDKEventOptionLaunch;
  if (lastLaunch) {
    tklog("[START] Time from last start(session): %f", Platform::clock()->now() - *lastLaunch);
  } else {
    tklog("[START] Initial start of the application");
    options |= TKSDKEventOptionProcessStart;
  }
  if (isFirstLaunch) options |= TKSDKEventOptionFirstLaunch;
  if (storeReadable) restoreSearchAdsMark(state);
  const bool launchWasConfigured = pipeline.passesChecks();
  pipeline.callServer("Launched", std::nullopt, options, std::move(completion));

  if (storeReadable) searchAdsStep(state, pipeline, launchWasConfigured);

  const bool isAppClip = state.read([](const TKSDKFacadeState::Config& c) { return c.isAppClip; });
  if (storage.boolForKey(TKSDKStorageKey::IsAppClip) && !isAppClip) {
    pipeline.logEvent("tk_app_clip_to_full_app", std::nullopt, nullptr);
    storage.setBool(false, TKSDKStorageKey::IsAppClip);
  }
}

}  // namespace trakelle
