#include <gtest/gtest.h>

#include <algorithm>

#include "FacadeE2E.h"
#include "platform/app/Application.h"
#include "platform/time/ManualClock.h"

namespace trakelle {
namespace {

using ClockBack = FacadeE2E;

// The user moves the device's date back an hour after a launch. The session throttle
// measures on the uptime clock, so the next start after the window goes out at once (not
// an hour later), and the launch it makes does not report a negative time since the last.
TEST_F(ClockBack, LaunchesGoOnAfterTheDateMovesBack) {
  auto lib = facade();
  lib->start();
  ASSERT_TRUE(waitForRequests(2));  // first launch and search-ads launch

  advance(6);
  clock().setNow(clock().now() - 3600);
  CompletionProbe later;
  lib->startWithCompletionHandler(later.completion());
  ASSERT_TRUE(later.waitForCall());
  EXPECT_FALSE(later.error) << later.error->localizedDescription().value_or("");
  const auto launches = requests(SandboxEndpoint::Launch);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(bodyText(launches[0], "timepassedsincelastlaunch"), "0");

  // The throttle still holds inside its window, whatever the wall clock says.
  advance(1);
  clock().setNow(clock().now() + 3600);
  CompletionProbe early;
  lib->startWithCompletionHandler(early.completion());
  ASSERT_TRUE(early.waitForCall());
  ASSERT_TRUE(early.error);
  EXPECT_EQ(early.error->code(), 10);
}

// A session of 6 s during which the date moved back an hour: the next launch reports the
// last session's length as 6 s, not as minus an hour.
TEST_F(ClockBack, TheSessionLengthIsWhatTheSessionLasted) {
  auto lib = facade();
  lib->start();
  ASSERT_TRUE(waitForRequests(2));
  advance(6);
  clock().setNow(clock().now() - 3600);
  Application::shared().didEnterBackground();
  settle();
  advance(10);
  lib->start();
  ASSERT_TRUE(waitForRequests(4));  // and the close-of-app statistics
  const auto sent = bufferedRequests();
  const auto launch =
      std::find_if(sent.rbegin(), sent.rend(), [](const SandboxRequest& r) { return r.path.ends_with("/iosevent"); });
  ASSERT_NE(launch, sent.rend());
  const auto duration = launch->bodyValue("prev_session_dur");
  ASSERT_TRUE(duration);
  EXPECT_EQ(duration->asDouble(), 6.0);
}

}  // namespace
}  // namespace trakelle
