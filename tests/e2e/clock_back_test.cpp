#include <gtest/gtest.h>

#include "FacadeE2E.h"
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

}  // namespace
}  // namespace trakelle
