// The demo engine framework: what a game built on an engine does with the client. The
// launcher loads this library, asks the principal class for its instance and runs it.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <trakelle/TrakelleLib.h>

#include "DemoSettings.h"
#include "EngineFrameworkABI.h"
#include "diagnostics/TKSDKLog.h"
#include "platform/app/Application.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/app/NotificationCenter.h"
#include "platform/base/Platform.h"
#include "platform/app/Runtime.h"
#include "platform/net/URLSessionConfiguration.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"

#define ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace trakelle;

// The engine marks its presence in the class registry as soon as it is loaded, so the
// client can tell which engine hosts it.
const bool kRegistered = [] {
  Platform::runtime().registerClass("UnityAppController");
  return true;
}();

// A request is done when its completion says the service answered (any HTTP status).
constexpr double kRequestPatience = 30;  // seconds a phase may wait for its answers
constexpr double kTimeInBackground = 1.5;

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
    group_.enter();
    return [this, what = std::move(what)](const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
      if (result && !error) {
        answered_.fetch_add(1);
        tklog("[DEMO] %@ answered: %@", what, *result);
      } else {
        tklog("[DEMO] %@ failed: %@", what, error ? error->description() : std::string("no answer"));
      }
      group_.leave();
    };
  }

  // Runs `next` on the main queue once every tracked request has its answer, or after
  // the patience runs out.
  void whenSettled(std::function<void()> next) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto step = [once, next] {
      if (!once->exchange(true)) next();
    };
    group_.notify(DispatchQueue::main(), step);
    DispatchQueue::main()->asyncAfter(kRequestPatience, step);
  }

  void report(const std::optional<std::string>& path) const {
    tklog("[DEMO] %d requests sent, %d answered", sent_.load(), answered_.load());
    if (!path) return;
    const std::string text = "sent=" + std::to_string(sent_.load()) + " answered=" + std::to_string(answered_.load()) + "\n";
    FileSystem::writeFileAtomically(*path, text, 0600);
  }

 private:
  std::atomic<int> sent_{0};
  std::atomic<int> answered_{0};
  DispatchGroup group_;
};

void configure(TrakelleLib& lib, const demo::DemoSettings& settings) {
  lib.setIsDebug(true);
  lib.setMinTimeBetweenSessions(1);  // so the demo's short stay in the background starts a new session
  lib.setTrakelleDevKey(settings.devKey);
  lib.setAppleAppID(settings.appId);
  if (settings.host) lib.setHost(settings.host, settings.hostPrefix);
}

void logLevelEvents(TrakelleLib& lib, RequestLedger& ledger) {
  lib.logEventWithEventName("af_level_achieved", Value(Value::Dictionary{{"af_level", Value(3)}, {"af_score", Value(1200)}}),
                            ledger.track("event af_level_achieved"));
  // Values with a comma: the body must carry them as they are.
  lib.logEventWithEventName(
      "af_purchase",
      Value(Value::Dictionary{{"af_content", Value("sword, shield")}, {"af_revenue", Value(4.99)}, {"af_currency", Value("USD")}}),
      ledger.track("event af_purchase"));
  lib.logEventWithEventName("af_tutorial_completion", std::nullopt, ledger.track("event af_tutorial_completion"));
}

// One scripted session: launch and play, a short stay in the background, back to play,
// and out once every request has its answer.
void playSession(const demo::DemoSettings& settings, const std::shared_ptr<RequestLedger>& ledger) {
  auto& app = Application::shared();
  app.didFinishLaunching();
  auto lib = TrakelleLib::shared();
  configure(*lib, settings);
  app.didBecomeActive();
  lib->startWithCompletionHandler(ledger->track("launch"));
  logLevelEvents(*lib, *ledger);

  ledger->whenSettled([ledger, settings] {
    // The configuration the sandbox serves switches exception uploads on: this one goes out
    // when the app leaves, with the remote debugger's lines.
    TrakelleLib::shared()->sendException();
    Application::shared().didEnterBackground();
    DispatchQueue::main()->asyncAfter(kTimeInBackground, [ledger, settings] {
      auto& app = Application::shared();
      app.willEnterForeground();
      app.didBecomeActive();
      TrakelleLib::shared()->startWithCompletionHandler(ledger->track("launch after foreground"));
      ledger->whenSettled([ledger, settings] {
        Application::shared().willTerminate();
        ledger->report(settings.reportPath);
        Application::terminate();
      });
    });
  });
}

int runApplication(DemoEngine& engine, int argc, char** argv) {
  (void)kRegistered;
  (void)argv;
  engine.appController = std::make_shared<int>(0);

  const auto settings = demo::DemoSettings::load();
  URLSessionConfiguration::HostSettings transport;
  transport.extraCAFile = settings.caFile;
  if (settings.connectToAddress) {
    transport.connectTo = URLSessionConfiguration::ConnectTo{*settings.connectToAddress, settings.connectToPort};
  }
  URLSessionConfiguration::setHostSettings(transport);

  auto& center = Platform::notificationCenter();
  std::vector<NotificationCenter::ObserverToken> observers;
  for (const char* name : {UIApplicationDidFinishLaunchingNotification, UIApplicationDidBecomeActiveNotification,
                           UIApplicationDidEnterBackgroundNotification, UIApplicationWillEnterForegroundNotification,
                           UIApplicationWillTerminateNotification}) {
    observers.push_back(center.addObserver(name, DispatchQueue::main(),
                                           [](const Notification& note) { tklog("[DEMO] %@", note.name); }));
  }
  tklog("[DEMO] engine started (%d arguments, executable header %p)", argc, engine.executeHeader);

  auto ledger = std::make_shared<RequestLedger>();
  playSession(settings, ledger);
  Application::run();

  for (auto token : observers) center.removeObserver(token);
  tklog("[DEMO] engine stopped");
  TKSDKLog::flush();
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
