// The demo engine framework: what a game built on an engine does with the client. The
// launcher loads this library, asks the principal class for its instance and runs it.
#include <algorithm>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <trakelle/TrakelleHost.h>
#include <trakelle/TrakelleSimulation.h>
#include <trakelle/TKADRWrapper.h>
#include <trakelle/TKSDKValidateAndLogResult.h>
#include <trakelle/TrakelleAdRevenue.h>
#include <trakelle/TrakelleDeepLink.h>
#include <trakelle/TrakelleDelegates.h>
#include <trakelle/TrakelleLib.h>
#include <trakelle/TrakellePurchaseDetails.h>
#include <trakelle/TrakelleUserActivity.h>

#include "DemoAdNetwork.h"
#include "DemoSettings.h"
#include "EngineFrameworkABI.h"

#define ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace trakelle;

// The engine marks its presence in the class registry as soon as it is loaded, so the
// client can tell which engine hosts it.
const bool kRegistered = [] {
  TrakelleSimulation::registerClass("UnityAppController");
  return true;
}();

// A request is done when its completion says the service answered (any HTTP status).
constexpr double kRequestPatience = 30;  // seconds a phase may wait for its answers
constexpr double kTimeInBackground = 1.5;
constexpr double kFlushPatience = 10;

// The game's own lines, beside the client's.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "[DEMO] %s\n", line);
}

// The client registers a push token a few seconds after it is handed over; the game stays
// until the registration has had time to go out.
constexpr double kPushTokenRegistrationWait = 3.5 + 1.5;

// A TC string as a consent management platform stores it (TCF v2 core segment: CMP 300
// version 2, policy version 4, consent language EN, publisher country DE), with the values
// the platform keeps beside it.
constexpr const char* kTCString = "CPXegUAPXegUAEsACBENCWEgAPLAAELAAAYgAGMEQAIAIAA";

struct DemoEngine {
  // Set once the app runs; the launcher gives the header only to an engine without one.
  std::shared_ptr<int> appController;
  const void* executeHeader = nullptr;
};

// Counts the game's requests and their answers, and tells the run script at the end.
class RequestLedger {
 public:
  TrakelleLib::Completion track(std::string what) {
    sent_.fetch_add(1);
    {
      std::lock_guard guard(mutex_);
      ++waiting_;
    }
    return [this, what = std::move(what)](const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
      if (result && !error) {
        answered_.fetch_add(1);
        say("%s answered: %s", what.c_str(), result->description().c_str());
      } else {
        say("%s failed: %s", what.c_str(), error ? error->description().c_str() : "no answer");
      }
      settleOne();
    };
  }

  // Runs `next` on the main queue once every tracked request has its answer, or after
  // the patience runs out.
  void whenSettled(std::function<void()> next) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto step = [once, next] {
      if (!once->exchange(true)) next();
    };
    {
      std::lock_guard guard(mutex_);
      if (waiting_ > 0) {
        settled_ = step;
        TrakelleHost::postToMainQueue(step, kRequestPatience);
        return;
      }
    }
    TrakelleHost::postToMainQueue(step);
  }

  void report(const std::optional<std::string>& path) const {
    say("%d requests sent, %d answered", sent_.load(), answered_.load());
    if (!path) return;
    std::ofstream(*path) << "sent=" << sent_.load() << " answered=" << answered_.load() << "\n";
  }

 private:
  void settleOne() {
    std::function<void()> settled;
    {
      std::lock_guard guard(mutex_);
      if (--waiting_ == 0) settled = std::exchange(settled_, nullptr);
    }
    if (settled) TrakelleHost::postToMainQueue(std::move(settled));
  }

  std::atomic<int> sent_{0};
  std::atomic<int> answered_{0};
  std::mutex mutex_;
  int waiting_ = 0;
  std::function<void()> settled_;
};

// The game's delegates: they print every value the client hands over. Links the game opens
// count as requests of the ledger until their resolution reaches it.
class LinkListener {
 public:
  explicit LinkListener(std::shared_ptr<RequestLedger> ledger) : ledger_(std::move(ledger)) {
    lib_->name = "DemoGameDelegate";
    lib_->onConversionDataSuccess = [](const Value& data) {
      const Value* first = data.find("is_first_launch");
      std::printf("[DEMO] conversion data (%s):\n",
                  first && first->asBool() == true ? "first launch" : "cached or later launch");
      if (const auto* entries = data.getIf<Value::Dictionary>()) {
        for (const auto& [key, value] : *entries)
          std::printf("[DEMO]   %s = %s\n", key.c_str(), value.description().c_str());
      }
      std::fflush(stdout);
    };
    lib_->onConversionDataFail = [](const TKSDKError& error) {
      std::printf("[DEMO] conversion data failed: %s\n", error.description().c_str());
      std::fflush(stdout);
    };
    lib_->onAppOpenAttribution = [this](const Value& link) {
      std::printf("[DEMO] app opened by a link: %s\n", link.description().c_str());
      std::fflush(stdout);
      resolved(link, std::nullopt);
    };
    lib_->onAppOpenAttributionFailure = [this](const TKSDKError& error) {
      std::printf("[DEMO] opening link failed: %s\n", error.description().c_str());
      std::fflush(stdout);
      resolved(std::nullopt, error);
    };
    deep_->name = "DemoGameDeepLinkDelegate";
    deep_->didResolveDeepLink = [this](const TrakelleDeepLinkResult& result) {
      const char* status[] = {"not found", "found", "failure"};
      const auto& link = result.deepLink();
      std::printf("[DEMO] %s deep link: %s\n", link && link->isDeferred() ? "deferred" : "direct",
                  status[result.status()]);
      if (result.error()) std::printf("[DEMO]   error = %s\n", result.error()->description().c_str());
      if (link) {
        const auto field = [](const char* name, const std::optional<std::string>& value) {
          std::printf("[DEMO]   %s = %s\n", name, value ? value->c_str() : "(none)");
        };
        field("deeplinkValue", link->deeplinkValue());
        field("matchType", link->matchType());
        field("clickHTTPReferrer", link->clickHTTPReferrer());
        field("mediaSource", link->mediaSource());
        field("campaign", link->campaign());
        field("campaignId", link->campaignId());
        field("tkSub1", link->tkSub1());
        field("tkSub2", link->tkSub2());
        field("tkSub3", link->tkSub3());
        field("tkSub4", link->tkSub4());
        field("tkSub5", link->tkSub5());
        std::printf("[DEMO]   clickEvent = %s\n", link->clickEvent().description().c_str());
      }
      std::fflush(stdout);
      if (!link || !link->isDeferred()) {
        resolved(link ? std::optional<Value>(link->clickEvent()) : std::nullopt,
                 result.error() ? std::optional<TKSDKError>(*result.error()) : std::nullopt);
      }
    };
  }

  void attach(TrakelleLib& lib) {
    lib.setDelegate(lib_);
    lib.setDeepLinkDelegate(deep_);
  }

  // The app is opened by `url`, as the system would hand it over.
  void open(TrakelleLib& lib, const std::string& url) {
    {
      std::lock_guard lock(mutex_);
      pending_.emplace_back(url, ledger_->track("link " + url));
    }
    lib.handleOpenURL(url, std::string("com.example.mail"));
  }

  // The way the platform opens the game with a universal link, as after a re-engagement ad.
  void continueWith(TrakelleLib& lib, const std::string& url) {
    {
      std::lock_guard lock(mutex_);
      pending_.emplace_back(url, ledger_->track("universal link " + url));
    }
    lib.continueUserActivity({TrakelleUserActivity::kActivityTypeBrowsingWeb, url, std::nullopt}, nullptr);
  }

 private:
  // Resolutions may finish in any order: each is matched to the link it started from
  // ("original_link" for an e-mail link, "link" otherwise), or to the oldest one.
  void resolved(const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
    TrakelleLib::Completion done;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return;
      auto match = pending_.begin();
      for (const char* key : {"original_link", "link"}) {
        const Value* link = result ? result->find(key) : nullptr;
        if (link == nullptr || !link->isString()) continue;
        const auto it = std::find_if(pending_.begin(), pending_.end(),
                                     [&](const auto& entry) { return entry.first == *link->asString(); });
        if (it != pending_.end()) {
          match = it;
          break;
        }
      }
      done = std::move(match->second);
      pending_.erase(match);
    }
    done(result, error);
  }

  std::shared_ptr<RequestLedger> ledger_;
  std::shared_ptr<TrakelleLibDelegate> lib_ = std::make_shared<TrakelleLibDelegate>();
  std::shared_ptr<TrakelleDeepLinkDelegate> deep_ = std::make_shared<TrakelleDeepLinkDelegate>();
  std::mutex mutex_;
  std::deque<std::pair<std::string, TrakelleLib::Completion>> pending_;
};

// A branded short link on the service's short-link domain, and an e-mail service's
// click-tracking link that redirects to the game's own web page.
constexpr const char* kShortLink = "https://play.trakelle.link/invite/friend42";
constexpr const char* kEmailLink =
    "https://click.esp-mail.test/track?to=https%3A%2F%2Fgame.example.com%2Foffer%3Fdeep_link_value%3Dspring_offer";

// A re-engagement ad brings a player back: the platform opens the game with a universal link
// that carries AdAttributionKit's conversion tag for that re-engagement.
constexpr const char* kReengagementLink =
    "https://game.example.com/welcome-back?deep_link_value=comeback_chest&AdAttributionKitReengagementOpen=DEMO-RE-1";

void configure(TrakelleLib& lib, const demo::DemoSettings& settings) {
  lib.setIsDebug(true);
  lib.setMinTimeBetweenSessions(1);  // so the demo's short stay in the background starts a new session
  lib.setTrakelleDevKey(settings.devKey);
  lib.setAppleAppID(settings.appId);
  if (settings.host) lib.setHost(settings.host, settings.hostPrefix);
}

// What the game's consent management platform does once the user has answered its dialog:
// the IAB TCF values go into the app's standard user defaults, where the client reads them.
void storeConsentPlatformValues() {
  TrakelleSimulation::setUserDefaultsValue("IABTCF_CmpSdkID", Value(300));
  TrakelleSimulation::setUserDefaultsValue("IABTCF_CmpSdkVersion", Value(2));
  TrakelleSimulation::setUserDefaultsValue("IABTCF_PolicyVersion", Value(4));
  TrakelleSimulation::setUserDefaultsValue("IABTCF_gdprApplies", Value(1));
  TrakelleSimulation::setUserDefaultsValue("IABTCF_TCString", Value(kTCString));
  TrakelleSimulation::synchronizeUserDefaults();
  say("consent platform stored the TCF values (TC string %s)", kTCString);
}

void configurePrivacy(TrakelleLib& lib) {
  lib.enableTCFDataCollection(true);
  // Two partners must not get this player's data; the hyphenated name is no partner id and
  // is dropped.
  lib.setSharingFilter(std::vector<std::string>{"Partner_One", "partner_two", "not-a-partner"});
  say("sharing filter holds %zu partners", lib.sharingFilter() ? lib.sharingFilter()->size() : std::size_t{0});
  lib.setPartnerDataWithPartnerId("partner_one", Value(Value::Dictionary{{"player_tier", "gold"}, {"level", 3}}));
  // Over the limit: reported to the service as an error instead of being forwarded.
  lib.setPartnerDataWithPartnerId("partner_two", Value(Value::Dictionary{{"notes", std::string(1200, 'n')}}));
  lib.setUseUninstallSandbox(true);
  // The token the push service handed the app (32 bytes).
  std::vector<std::uint8_t> token;
  for (std::uint8_t i = 0; i < 32; ++i) token.push_back(static_cast<std::uint8_t>(0xA0 + i * 3));
  lib.registerUninstall(token);
}

void logLevelEvents(TrakelleLib& lib, RequestLedger& ledger) {
  lib.logEventWithEventName("level_achieved", Value(Value::Dictionary{{"level", Value(3)}, {"score", Value(1200)}}),
                            ledger.track("event level_achieved"));
  // Values with a comma: the body must carry them as they are.
  lib.logEventWithEventName(
      "purchase",
      Value(
          Value::Dictionary{{"content", Value("sword, shield")}, {"revenue", Value(4.99)}, {"currency", Value("USD")}}),
      ledger.track("event purchase"));
  lib.logEventWithEventName("tutorial_completion", std::nullopt, ledger.track("event tutorial_completion"));
}

// The game's own delegate for the ad network: the wrapper passes every callback on to it.
class GameAdsDelegate final : public TKADRCallbackReceiver {
 public:
  GameAdsDelegate(TrakelleLib::Completion impression, TrakelleLib::Completion click)
      : impression_(std::move(impression)), click_(std::move(click)) {}
  bool conformsToProtocol(std::string_view protocol) const override {
    return protocol == demo::DemoAdNetwork::kDelegateProtocol;
  }
  bool respondsToSelector(std::string_view selector) const override {
    return selector == "adDidTrackImpression:" || selector == "adDidClick:";
  }
  std::optional<Value> performSelector(std::string_view selector, const TKADRArguments& arguments) override {
    say("the game's ad delegate got %.*s %s", static_cast<int>(selector.size()), selector.data(),
        Value(arguments).description().c_str());
    auto& reached = selector == "adDidClick:" ? click_ : impression_;
    if (reached) std::exchange(reached, nullptr)(Value(arguments), std::nullopt);
    return std::nullopt;
  }

 private:
  TrakelleLib::Completion impression_;
  TrakelleLib::Completion click_;
};

// The store: one purchase in each form, ad revenue through the generic call, and an ad of
// the stand-in network whose callbacks the ad-revenue module intercepts.
void playStore(TrakelleLib& lib, RequestLedger& ledger) {
  auto receipt = ledger.track("purchase with receipt");
  lib.validateAndLogInAppPurchase(
      "com.trakelle.demo.gems", "4.99", "EUR", "1000000001", Value(Value::Dictionary{{"pack", "starter"}}),
      [receipt](const Value& answer) {
        receipt(Value(Value::Dictionary{{"confirmed", answer}}), std::nullopt);
      },
      [receipt](const std::optional<TKSDKError>& error, const std::optional<Value>& answer) {
        say("receipt not confirmed: %s", answer ? answer->description().c_str() : "no answer");
        receipt(std::nullopt, error);
      });

  auto validated = ledger.track("validate and log");
  lib.validateAndLogInAppPurchase(TrakellePurchaseDetails{"com.trakelle.demo.coins", "1000000002", "USD", "0.99"},
                                  std::nullopt, [validated](const TKSDKValidateAndLogResult& result) {
                                    say("validate and log: status %llu",
                                        static_cast<unsigned long long>(result.status()));
                                    if (result.status() == TKSDKValidateAndLogResult::kStatusConfirmed) {
                                      validated(result.result(), std::nullopt);
                                    } else {
                                      validated(std::nullopt, result.error());
                                    }
                                  });

  TrakelleAdRevenue::start();
  auto adRevenue = TrakelleAdRevenue::shared();
  adRevenue->setIsDebug(true);
  adRevenue->logAdRevenueWithMonetizationNetwork(
      "demonetwork", TrakelleAdRevenue::kMediationCustom, 0.0042, "USD",
      Value(Value::Dictionary{{"country", "DE"}, {"ad_type", "rewarded"}, {"level", 3}}));

  demo::registerDemoAdNetworkModule();
  static demo::DemoAdNetwork network;
  static std::shared_ptr<GameAdsDelegate> gameDelegate;
  gameDelegate = std::make_shared<GameAdsDelegate>(ledger.track("ad impression reaching the game"),
                                                   ledger.track("ad click reaching the game"));
  auto wrapper = TKADRWrapper::wrapperWithAdNetworkType(TKADRWrapper::kAdNetworkUnityAds);
  if (!wrapper) {
    say("the stand-in ad network's wrapper is missing");
    return;
  }
  wrapper->setOwner(gameDelegate);
  wrapper->setup();
  adRevenue->setWrapper("demoads", wrapper);
  network.setDelegate(wrapper);
  network.showAd("level-end", 0.0031);
  say("ad shown: the impression is reported, the click only reaches the game (impressions only: %s)",
      adRevenue->isOnlyRecordImpressionData() ? "yes" : "no");
}

// Progress a player makes once the service's SKAN rule set has arrived: each names an event
// of the rule set, so each raises the conversion value the platform holds.
void logProgressEvents(TrakelleLib& lib, RequestLedger& ledger) {
  for (const char* name : {"level_up", "tutorial_done", "purchase"}) {
    lib.logEventWithEventName(name, std::nullopt, ledger.track(std::string("event ") + name));
  }
}

// What the game's process handed to the platform's SKAdNetwork and, from 17.4 on, to
// AdAttributionKit (its lines name the Postback type), as the platform recorded it.
void printSKAdNetworkCalls() {
  const auto calls = TrakelleSimulation::skAdNetworkCalls();
  const auto isKit = [](const std::string& call) { return call.starts_with("Postback."); };
  const auto kitCalls = std::count_if(calls.begin(), calls.end(), isKit);
  say("SKAdNetwork received %zu calls, AdAttributionKit %zu, on iOS %s",
      calls.size() - static_cast<std::size_t>(kitCalls), static_cast<std::size_t>(kitCalls),
      TrakelleSimulation::systemVersion().c_str());
  for (const auto& call : calls) say("%s %s", isKit(call) ? "AdAttributionKit" : "SKAdNetwork", call.c_str());
}

// One scripted session: launch and play, a short stay in the background, back to play,
// and out once every request has its answer.
void playSession(const demo::DemoSettings& settings, const std::shared_ptr<RequestLedger>& ledger) {
  say("application did finish launching");
  TrakelleHost::applicationDidFinishLaunching();
  storeConsentPlatformValues();
  auto lib = TrakelleLib::shared();
  configure(*lib, settings);
  configurePrivacy(*lib);
  static auto* listener = new LinkListener(ledger);
  listener->attach(*lib);
  lib->setResolveDeepLinkURLs({"click.esp-mail.test"});
  const auto tokenHandedOver = std::chrono::steady_clock::now();
  say("application did become active");
  TrakelleHost::applicationDidBecomeActive();
  lib->startWithCompletionHandler(ledger->track("launch"));
  logLevelEvents(*lib, *ledger);
  playStore(*lib, *ledger);

  ledger->whenSettled([ledger, settings, tokenHandedOver, listener = listener] {
    // The configuration the sandbox serves switches exception uploads on: this one goes out
    // when the app leaves, with the remote debugger's lines.
    TrakelleLib::shared()->sendException();
    say("application did enter background");
    TrakelleHost::applicationDidEnterBackground();
    TrakelleHost::postToMainQueue(
        [ledger, settings, tokenHandedOver, listener] {
          say("application will enter foreground, then did become active");
          TrakelleHost::applicationWillEnterForeground();
          TrakelleHost::applicationDidBecomeActive();
          auto lib = TrakelleLib::shared();
          // The game is opened by a branded short link and by an e-mail click-tracking link.
          listener->open(*lib, kShortLink);
          listener->open(*lib, kEmailLink);
          // Back through a re-engagement ad: the values of its window go out with its tag.
          listener->continueWith(*lib, kReengagementLink);
          lib->startWithCompletionHandler(ledger->track("launch after foreground"));
          logProgressEvents(*TrakelleLib::shared(), *ledger);
          ledger->whenSettled([ledger, settings, tokenHandedOver] {
            // The push token is registered a few seconds after it was handed over: the game
            // stays until that has had time to go out.
            const double waited =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - tokenHandedOver).count();
            TrakelleHost::postToMainQueue(
                [ledger, settings] {
                  printSKAdNetworkCalls();
                  const bool flushed = TrakelleLib::shared()->flush(kFlushPatience);
                  say("client flushed: %s", flushed ? "everything delivered" : "work left over");
                  say("application will terminate");
                  TrakelleHost::applicationWillTerminate();
                  ledger->report(settings.reportPath);
                  TrakelleHost::stopMainQueue();
                },
                std::max(0.0, kPushTokenRegistrationWait - waited));
          });
        },
        kTimeInBackground);
  });
}

int runApplication(DemoEngine& engine, int argc, char** argv) {
  (void)kRegistered;
  (void)argv;
  engine.appController = std::make_shared<int>(0);

  const auto settings = demo::DemoSettings::load();
  say("engine started (%d arguments, executable header %p)", argc, engine.executeHeader);

  auto ledger = std::make_shared<RequestLedger>();
  playSession(settings, ledger);
  TrakelleHost::runMainQueue();

  say("engine stopped");
  return 0;
}

}  // namespace

ENGINE_EXPORT void* UnityFramework_getInstance() {
  static auto* engine = new DemoEngine();
  return engine;
}

ENGINE_EXPORT void* UnityFramework_appController(void* framework) {
  return static_cast<DemoEngine*>(framework)->appController.get();
}

ENGINE_EXPORT void UnityFramework_setExecuteHeader(void* framework, const void* header) {
  static_cast<DemoEngine*>(framework)->executeHeader = header;
}

ENGINE_EXPORT int UnityFramework_runUIApplicationMainWithArgcArgv(void* framework, int argc, char** argv) {
  return runApplication(*static_cast<DemoEngine*>(framework), argc, argv);
}

ENGINE_EXPORT void UnityFramework_release(void*) {}
