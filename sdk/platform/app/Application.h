#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace trakelle {

// The platform's life-cycle notification names.
inline constexpr char UIApplicationDidFinishLaunchingNotification[] = "UIApplicationDidFinishLaunchingNotification";
inline constexpr char UIApplicationDidBecomeActiveNotification[] = "UIApplicationDidBecomeActiveNotification";
inline constexpr char UIApplicationWillResignActiveNotification[] = "UIApplicationWillResignActiveNotification";
inline constexpr char UIApplicationDidEnterBackgroundNotification[] = "UIApplicationDidEnterBackgroundNotification";
inline constexpr char UIApplicationWillEnterForegroundNotification[] = "UIApplicationWillEnterForegroundNotification";
inline constexpr char UIApplicationWillTerminateNotification[] = "UIApplicationWillTerminateNotification";

enum class ApplicationState { active, inactive, background };

using BackgroundTaskIdentifier = std::uint64_t;
inline constexpr BackgroundTaskIdentifier UIBackgroundTaskInvalid = 0;

// The running application: its life-cycle state, its background tasks and the main loop.
// There is no operating system to drive the life cycle here, so the host reports each
// transition through the helpers below; each one updates the state and then posts the
// platform's notification on Platform::notificationCenter(), on the calling thread.
class Application {
 public:
  static Application& shared();

  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Inactive from launch until the host reports that the app became active.
  ApplicationState applicationState() const;

  void didFinishLaunching();   // state unchanged
  void didBecomeActive();      // -> active
  void willResignActive();     // -> inactive
  void didEnterBackground();   // -> background
  void willEnterForeground();  // -> inactive
  void willTerminate();        // state unchanged

  // Asks for time to finish work in the background. The expiration handler runs on the
  // main queue when the host reports that background time ran out; the task stays open
  // until endBackgroundTask(). Ending an unknown or already ended id does nothing.
  BackgroundTaskIdentifier beginBackgroundTask(std::string name, std::function<void()> expirationHandler);
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  std::size_t backgroundTaskCount() const;
  // For the host: background time is up. Each open task's handler is called once.
  void expireBackgroundTasks();

  // The main loop, for hosts without one of their own. The thread that first calls run()
  // or drainMain() becomes the main thread.
  //
  // Pumps the main queue until terminate() is called or `shouldStop` (checked after each
  // batch of main-queue work) returns true; blocks while there is no work.
  static void run(const std::function<bool()>& shouldStop = nullptr);
  // Runs the main queue's pending work, and work it queues, on the calling thread; returns
  // how many items ran.
  static std::size_t drainMain();
  // Makes run() return once the work pending now has run. Callable from any thread.
  static void terminate();

 private:
  struct BackgroundTask {
    std::string name;
    std::function<void()> expirationHandler;  // empty once called
  };

  void transition(const char* notification, std::optional<ApplicationState> newState);

  mutable std::mutex mutex_;
  ApplicationState state_ = ApplicationState::inactive;
  BackgroundTaskIdentifier nextTask_ = 1;
  std::map<BackgroundTaskIdentifier, BackgroundTask> tasks_;
};

}  // namespace trakelle
