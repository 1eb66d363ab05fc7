#include <gtest/gtest.h>

#include "FacadeE2E.h"
#include "platform/time/ManualClock.h"

namespace trakelle {
namespace {

using FirstStart = FacadeE2E;

// A fresh installation: the first launch goes to the conversions endpoint with the
// first-launch counters, the search-ads launch follows once, and an event logged before
// start waits for the first launch and carries the counters of the moment it is taken.
TEST_F(FirstStart, FirstLaunchThenSearchAdsThenTheEventThatWaited) {
  auto lib = facade();
  lib->logEvent("level_done", Value(Value::Dictionary{{"level", 1}}));
  advance(0.4);  // the event is built and queued before start
  lib->start();

  ASSERT_TRUE(waitForRequests(3));
  const auto all = pipelineRequests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].endpoint, SandboxEndpoint::FirstLaunch);
  EXPECT_EQ(all[1].endpoint, SandboxEndpoint::SearchAdsLaunch);
  EXPECT_EQ(all[2].endpoint, SandboxEndpoint::InAppEvent);
  for (const auto& request : all) {
    EXPECT_TRUE(request.allChecksPassed()) << failedChecks(request);
    EXPECT_EQ(request.answerStatus, 200);
  }
  EXPECT_EQ(bodyText(all[0], "counter"), "1");
  EXPECT_EQ(bodyText(all[0], "iaecounter"), "0");
  EXPECT_EQ(bodyText(all[0], "timepassedsincelastlaunch"), "-1");
  EXPECT_EQ(bodyText(all[1], "counter"), "2");
  // The event went out after both launches were answered.
  EXPECT_EQ(bodyText(all[2], "event"), "level_done");
  EXPECT_EQ(bodyText(all[2], "counter"), "2");
  EXPECT_EQ(bodyText(all[2], "iaecounter"), "1");
  EXPECT_EQ(bodyText(all[2], "eventvalue"), "%7B%22level%22:1%7D");
}

// The next run of the same installation reports a process start without the first-launch bit
// (the launches endpoint) and no second search-ads launch.
TEST_F(FirstStart, SearchAdsLaunchGoesOncePerInstallation) {
  facade()->start();
  ASSERT_TRUE(waitForAnswered(2));
  waitUntilBufferIdle();
  relaunch();

  facade()->start();
  ASSERT_TRUE(waitForAnswered(3));
  waitUntilBufferIdle();
  EXPECT_EQ(requests(SandboxEndpoint::SearchAdsLaunch).size(), 1u);
  const auto launches = requests(SandboxEndpoint::Launch);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(bodyText(launches[0], "counter"), "3");
  EXPECT_TRUE(launches[0].allChecksPassed()) << failedChecks(launches[0]);
}

// A start made before the app configured the client is refused and must not use up the
// installation's search-ads launch: the first configured start sends it.
TEST_F(FirstStart, StartBeforeConfigurationKeepsTheSearchAdsLaunch) {
  auto lib = facade(false);
  CompletionProbe refused;
  lib->startWithCompletionHandler(refused.completion());
  ASSERT_TRUE(refused.waitForCall());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), 41);

  lib->setTrakelleDevKey(kDevKey);
  lib->setAppleAppID(kAppId);
  lib->start();
  ASSERT_TRUE(waitForAnswered(2));
  waitUntilBufferIdle();
  EXPECT_EQ(requests(SandboxEndpoint::FirstLaunch).size(), 1u);
  EXPECT_EQ(requests(SandboxEndpoint::SearchAdsLaunch).size(), 1u);
}

}  // namespace
}  // namespace trakelle
