/*
 * Exercises the application object against the real main queue and notification center. The
 * lifecycle test calls the report methods in launch order and listens through the shared center,
 * while the run and drain tests let blocks queued from a pool thread or from the test itself
 * execute on the calling thread. Background tasks are opened, ended and expired on one instance,
 * with their handlers delivered by draining the main queue. That queue is shared by the process,
 * so a test has to leave it empty for the next one's counts to hold.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/Application.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/app/NotificationCenter.h"
#include "platform/base/Platform.h"

namespace trakelle {
namespace {

using ::testing::ElementsAre;

TEST(ApplicationTest, LifecycleHelpersUpdateTheStateBeforePosting) {
  struct Step {
    void (Application::*report)();
    const char* notification;
    ApplicationState state;
  };
  // The last row stays active: willTerminate posts its notification without changing the state, so
  // it still reads what didBecomeActive set one row before.
  const Step steps[] = {
      {&Application::didFinishLaunching, UIApplicationDidFinishLaunchingNotification, ApplicationState::inactive},
      {&Application::didBecomeActive, UIApplicationDidBecomeActiveNotification, ApplicationState::active},
      {&Application::willResignActive, UIApplicationWillResignActiveNotification, ApplicationState::inactive},
      {&Application::didEnterBackground, UIApplicationDidEnterBackgroundNotification, ApplicationState::background},
      {&Application::willEnterForeground, UIApplicationWillEnterForegroundNotification, ApplicationState::inactive},
      {&Application::didBecomeActive, UIApplicationDidBecomeActiveNotification, ApplicationState::active},
      {&Application::willTerminate, UIApplicationWillTerminateNotification, ApplicationState::active},
  };
  Application app;
  EXPECT_EQ(app.applicationState(), ApplicationState::inactive);

  std::vector<std::pair<std::string, ApplicationState>> heard;
  auto& center = Platform::notificationCenter();
  // The observer reads the state while the notification is being posted, so a helper that posted
  // first and updated afterwards would record the previous state and fail here.
  const auto token = center.addObserver(
      "", nullptr, [&](const Notification& note) { heard.emplace_back(note.name, app.applicationState()); });
  for (const Step& step : steps) (app.*step.report)();
  // The center outlives this test and the callback holds references to app and heard, so it must
  // go before they do.
  center.removeObserver(token);

  ASSERT_EQ(heard.size(), std::size(steps));
  for (size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].first, steps[i].notification);
    EXPECT_EQ(heard[i].second, steps[i].state) << steps[i].notification;
  }
}

TEST(ApplicationTest, NotificationNamesAreThePlatformsOwn) {
  EXPECT_STREQ(UIApplicationDidBecomeActiveNotification, "UIApplicationDidBecomeActiveNotification");
  EXPECT_STREQ(UIApplicationDidEnterBackgroundNotification, "UIApplicationDidEnterBackgroundNotification");
  EXPECT_STREQ(UIApplicationWillEnterForegroundNotification, "UIApplicationWillEnterForegroundNotification");
  EXPECT_STREQ(UIApplicationWillTerminateNotification, "UIApplicationWillTerminateNotification");
  EXPECT_STREQ(UIApplicationDidFinishLaunchingNotification, "UIApplicationDidFinishLaunchingNotification");
}

TEST(ApplicationTest, RunPumpsTheMainQueueOnTheMainThreadUntilTerminate) {
  auto main = DispatchQueue::main();
  std::vector<std::string> order;  // main-queue work only
  bool allOnMain = true;
  const auto mainThread = std::this_thread::get_id();
  auto note = [&](std::string what) {
    return [&, what] {
      order.push_back(what);
      allOnMain = allOnMain && std::this_thread::get_id() == mainThread && main->isCurrent();
    };
  };
  DispatchQueue::global()->async([&] {
    main->async(note("first"));
    main->sync(note("sync from the pool"));  // blocks until the main thread has run it
    main->async(note("last"));
    // Called off the main thread, after "last" is queued: run() has to finish that pending block
    // before it returns.
    Application::terminate();
  });
  Application::run();
  EXPECT_THAT(order, ElementsAre("first", "sync from the pool", "last"));
  EXPECT_TRUE(allOnMain);
}

TEST(ApplicationTest, RunStopsWhenThePredicateSaysSo) {
  int handled = 0;
  DispatchQueue::global()->async([&] {
    for (int i = 0; i < 3; ++i) DispatchQueue::main()->async([&] { ++handled; });
  });
  // The counter needs no lock because the blocks that raise it run on the thread that pumps the
  // main queue, this one.
  Application::run([&] { return handled == 3; });
  EXPECT_EQ(handled, 3);
}

TEST(ApplicationTest, DrainMainRunsPendingWorkAndWhatItQueues) {
  std::vector<std::string> order;
  auto main = DispatchQueue::main();
  main->async([&] {
    order.push_back("outer");
    main->async([&] { order.push_back("inner"); });
  });
  // The inner block is queued while the drain is running and still counts: outer plus inner gives
  // 2.
  EXPECT_EQ(Application::drainMain(), 2u);
  EXPECT_THAT(order, ElementsAre("outer", "inner"));
  EXPECT_EQ(Application::drainMain(), 0u);
}

TEST(ApplicationTest, BackgroundTasksExpireOnTheMainQueueOnce) {
  Application app;
  std::vector<std::string> expired;
  const auto upload = app.beginBackgroundTask("upload", [&] {
    if (DispatchQueue::main()->isCurrent()) expired.push_back("upload");
  });
  const auto flush = app.beginBackgroundTask("flush", [&] { expired.push_back("flush"); });
  EXPECT_NE(upload, UIBackgroundTaskInvalid);
  EXPECT_NE(flush, UIBackgroundTaskInvalid);
  EXPECT_NE(upload, flush);
  EXPECT_EQ(app.backgroundTaskCount(), 2u);

  app.endBackgroundTask(flush);
  // Ending a task twice, or ending the invalid identifier, changes nothing: the count goes from 2
  // to 1 and stays there.
  app.endBackgroundTask(flush);
  app.endBackgroundTask(UIBackgroundTaskInvalid);
  EXPECT_EQ(app.backgroundTaskCount(), 1u);

  app.expireBackgroundTasks();
  EXPECT_TRUE(expired.empty()) << "handlers run on the main queue";
  Application::drainMain();
  // The second round must not queue upload's handler again, although the task is still open.
  app.expireBackgroundTasks();
  Application::drainMain();
  EXPECT_THAT(expired, ElementsAre("upload"));
  EXPECT_EQ(app.backgroundTaskCount(), 1u) << "a task stays open until ended";
  app.endBackgroundTask(upload);
  EXPECT_EQ(app.backgroundTaskCount(), 0u);
}

}  // namespace
}  // namespace trakelle
