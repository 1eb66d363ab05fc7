#include "platform/app/Application.h"

#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Immortal.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/app/NotificationCenter.h"
#include "platform/base/Platform.h"

namespace trakelle {

Application& Application::shared() {
  static Immortal<Application> application;
  return *application;
}

ApplicationState Application::applicationState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Application::transition(const char* notification, std::optional<ApplicationState> newState) {
  // The state is written first so that an observer asking applicationState() sees the new value.
  // The inner scope drops mutex_ before the post, because observers without a queue run inside
  // post() and would otherwise lock the same non-recursive mutex again.
  if (newState) {
    std::lock_guard lock(mutex_);
    state_ = *newState;
  }
  Platform::notificationCenter().post(notification);
}

void Application::didFinishLaunching() { transition(UIApplicationDidFinishLaunchingNotification, std::nullopt); }

void Application::didBecomeActive() { transition(UIApplicationDidBecomeActiveNotification, ApplicationState::active); }

void Application::willResignActive() {
  transition(UIApplicationWillResignActiveNotification, ApplicationState::inactive);
}

void Application::didEnterBackground() {
  transition(UIApplicationDidEnterBackgroundNotification, ApplicationState::background);
}

void Application::willEnterForeground() {
  transition(UIApplicationWillEnterForegroundNotification, ApplicationState::inactive);
}

void Application::willTerminate() { transition(UIApplicationWillTerminateNotification, std::nullopt); }

BackgroundTaskIdentifier Application::beginBackgroundTask(std::string name, std::function<void()> expirationHandler) {
  std::lock_guard lock(mutex_);
  const BackgroundTaskIdentifier identifier = nextTask_++;
  tasks_.emplace(identifier, BackgroundTask{std::move(name), std::move(expirationHandler)});
  return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  BackgroundTask ended;  // released outside the lock: the handler may own anything
  // Must stay below the declaration of ended: locals are destroyed in reverse order, so the mutex
  // is unlocked before the handler is released.
  std::lock_guard lock(mutex_);
  const auto found = tasks_.find(identifier);
  if (found == tasks_.end()) return;
  ended = std::move(found->second);
  tasks_.erase(found);
}

std::size_t Application::backgroundTaskCount() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void Application::expireBackgroundTasks() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [identifier, task] : tasks_) {
      // The handler is taken but the entry stays. With two tasks open and a handler on only one, a
      // single handler is collected, backgroundTaskCount() still gives 2, and a second call
      // collects nothing.
      if (task.expirationHandler) handlers.push_back(std::exchange(task.expirationHandler, nullptr));
    }
  }
  const std::shared_ptr<DispatchQueue> main = DispatchQueue::main();
  for (auto& handler : handlers) main->async(std::move(handler));
}

void Application::run(const std::function<bool()>& shouldStop) { MainLoop::shared().run(shouldStop); }

std::size_t Application::drainMain() { return MainLoop::shared().drain(); }

void Application::terminate() { MainLoop::shared().stop(); }

}  // namespace trakelle
