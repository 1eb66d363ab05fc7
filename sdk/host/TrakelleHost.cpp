#include "trakelle/TrakelleHost.h"

#include "trakelle/TrakelleSimulation.h"

#include <mutex>
#include <utility>

#include "facade/TKSDKHostSettings.h"
#include "facade/TKSDKMainQueue.h"
#include "host/TKSDKShutdown.h"
#include "platform/app/Application.h"
#include "platform/base/Platform.h"
#include "platform/base/SystemLog.h"
#include "platform/dispatch/DispatchQueue.h"

namespace trakelle {

namespace {

// The system log as a host sees it: every line the console writes goes to the host's sink.
class SinkSystemLog final : public SystemLog {
 public:
  explicit SinkSystemLog(TrakelleLogSink sink) : sink_(std::move(sink)) {}

  bool isEnabled(SystemLogLevel) const override { return true; }
  void write(std::string_view, std::string_view, SystemLogLevel level, std::string_view line) override {
    // Lines come from several of the client's threads; the host's sink sees one at a time.
    std::lock_guard guard(mutex_);
    if (retired_) return;
    TKSDKShutdown::CallbackScope inSink;
    sink_(toPublic(level), line);
  }
  // A writer may still hold this log after it is replaced. Once this returns the sink is
  // never called again (a call under way is waited for), so the host may free its state.
  void retire() {
    std::lock_guard guard(mutex_);
    retired_ = true;
  }

 private:
  // Maps case by case, so the two enums need not share numbers. A level outside the four listed is
  // passed on as Info.
  static TrakelleLogLevel toPublic(SystemLogLevel level) {
    switch (level) {
      case SystemLogLevel::Debug: return TrakelleLogLevel::Debug;
      case SystemLogLevel::Info: return TrakelleLogLevel::Info;
      case SystemLogLevel::Error: return TrakelleLogLevel::Error;
      case SystemLogLevel::Fault: return TrakelleLogLevel::Fault;
    }
    return TrakelleLogLevel::Info;
  }

  // Recursive: a sink that (against the rule) replaces itself must not deadlock.
  std::recursive_mutex mutex_;
  TrakelleLogSink sink_;
  bool retired_ = false;
};

// The sink in place now, to be retired when replaced; serialises the replacements too.
struct InstalledSink {
  std::mutex mutex;
  std::shared_ptr<SinkSystemLog> current;
};

InstalledSink& installedSink() {
  static auto* value = new InstalledSink();
  return *value;
}

}  // namespace

void TrakelleHost::applicationDidFinishLaunching() { Application::shared().didFinishLaunching(); }
void TrakelleHost::applicationDidBecomeActive() { Application::shared().didBecomeActive(); }
void TrakelleHost::applicationWillResignActive() { Application::shared().willResignActive(); }
void TrakelleHost::applicationDidEnterBackground() { Application::shared().didEnterBackground(); }
void TrakelleHost::applicationWillEnterForeground() { Application::shared().willEnterForeground(); }
void TrakelleHost::applicationWillTerminate() { Application::shared().willTerminate(); }

bool TrakelleHost::setMainQueueMode(TrakelleMainQueueMode mode) { return TKSDKMainQueue::setMode(mode); }

TrakelleMainQueueMode TrakelleHost::mainQueueMode() { return TKSDKMainQueue::mode(); }

// Returns the items run by the claim plus those run by the drain. 0 means either that nothing was
// waiting or that this thread was refused.
std::size_t TrakelleHost::pumpMainQueue() {
  std::size_t ran = 0;
  if (!TKSDKMainQueue::claimForCallingThread(ran)) return 0;
  return ran + Application::drainMain();
}

// Returns at once on a refused thread, without ever calling shouldStop.
void TrakelleHost::runMainQueue(const std::function<bool()>& shouldStop) {
  std::size_t ran = 0;
  if (!TKSDKMainQueue::claimForCallingThread(ran)) return;
  Application::run(shouldStop);
}

void TrakelleHost::stopMainQueue() { Application::terminate(); }

void TrakelleHost::postToMainQueue(std::function<void()> work, double delaySeconds) {
  // An empty function is dropped here, because calling it later on the main queue would throw.
  if (!work) return;
  // Zero and negative delays post without a timer, and so does NaN, since it fails this
  // comparison.
  if (delaySeconds > 0) {
    DispatchQueue::main()->asyncAfter(delaySeconds, std::move(work));
  } else {
    DispatchQueue::main()->async(std::move(work));
  }
}

bool TrakelleHost::shutdown(double timeoutSeconds) {
  return TKSDKShutdown::run(timeoutSeconds) == TKSDKShutdown::Outcome::Complete;
}

bool TrakelleHost::setHostSettings(const TrakelleHostSettings& settings) { return TKSDKHostSettings::set(settings); }

TrakelleHostSettings TrakelleHost::hostSettings() { return TKSDKHostSettings::effective(); }

void TrakelleHost::setLogSink(TrakelleLogSink sink) {
  auto& installed = installedSink();
  auto next = sink ? std::make_shared<SinkSystemLog>(std::move(sink)) : nullptr;
  std::shared_ptr<SinkSystemLog> previous;
  {
    std::lock_guard guard(installed.mutex);
    // An empty sink puts the standard-error log back (the platform makes it on next use).
    Platform::setSystemLog(next);
    previous = std::exchange(installed.current, std::move(next));
  }
  // Retired outside the swap lock: a sink that swaps sinks holds its own lock while it
  // waits for the swap lock, and the thread holding the swap lock would wait for that very
  // sink's call to finish. Each sink is taken out exactly once, and a caller inside one
  // only ever retires a sink installed after it, so these waits cannot form a ring.
  if (previous) previous->retire();
}

std::optional<Value> TrakelleHost::infoDictionaryValue(std::string_view key) {
  return TrakelleSimulation::infoDictionaryValue(key);
}
void TrakelleHost::registerClass(std::string name) { TrakelleSimulation::registerClass(std::move(name)); }
bool TrakelleHost::setUserDefaultsValue(std::string_view key, Value value) {
  return TrakelleSimulation::setUserDefaultsValue(key, std::move(value));
}
bool TrakelleHost::synchronizeUserDefaults() { return TrakelleSimulation::synchronizeUserDefaults(); }
std::string TrakelleHost::systemVersion() { return TrakelleSimulation::systemVersion(); }
std::vector<std::string> TrakelleHost::skAdNetworkCalls() { return TrakelleSimulation::skAdNetworkCalls(); }

}  // namespace trakelle
