// The demo engine framework: what a game built on an engine does with the client. The
// launcher loads this library, asks the principal class for its instance and runs it.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "EngineFrameworkABI.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogConsoleClient.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Platform.h"
#include "platform/Runtime.h"

#define ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace trakelle;

// The engine marks its presence in the class registry as soon as it is loaded, so the
// client can tell which engine hosts it.
const bool kRegistered = [] {
  Platform::runtime().registerClass("UnityAppController");
  return true;
}();

struct DemoEngine {
  // Set once the app runs; the launcher gives the header only to an engine without one.
  std::shared_ptr<int> appController;
  const void* executeHeader = nullptr;
};

// One scripted session: launch, a short stay in the background, back, and out.
void playSession(Application& app) {
  auto main = DispatchQueue::main();
  app.didFinishLaunching();
  app.didBecomeActive();
  main->asyncAfter(0.05, [&app] {
    tklog("[DEMO] game played a level");
    app.didEnterBackground();
  });
  main->asyncAfter(0.10, [&app] {
    app.willEnterForeground();
    app.didBecomeActive();
  });
  main->asyncAfter(0.15, [&app] {
    app.willTerminate();
    Application::terminate();
  });
}

int runApplication(DemoEngine& engine, int argc, char** argv) {
  (void)kRegistered;
  engine.appController = std::make_shared<int>(0);

  auto console = TKSDKLogConsoleClient::sharedInstance();
  TKSDKLog::addClient(console);
  console->setLoggerOption(1);  // debug mode: show every ordinary line
  tklog("[DEMO] engine started (%d arguments, executable header %p)", argc, engine.executeHeader);
  (void)argv;

  auto& center = Platform::notificationCenter();
  std::vector<NotificationCenter::ObserverToken> observers;
  for (const char* name : {UIApplicationDidFinishLaunchingNotification, UIApplicationDidBecomeActiveNotification,
                           UIApplicationDidEnterBackgroundNotification, UIApplicationWillEnterForegroundNotification,
                           UIApplicationWillTerminateNotification}) {
    observers.push_back(center.addObserver(name, DispatchQueue::main(), [](const Notification& note) {
      tklog("[DEMO] %@", note.name);
    }));
  }

  auto& app = Application::shared();
  playSession(app);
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
