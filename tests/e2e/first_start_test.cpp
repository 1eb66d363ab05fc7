#include <gtest/gtest.h>

#include "FacadeE2E.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/UserDefaults.h"
#include "platform/time/ManualClock.h"
#include "support/HostileFiles.h"

namespace trakelle {
namespace {

using FirstStart = FacadeE2E;

// A fresh installation: the first launch goes to the conversions endpoint with the
// first-launch counters, the search-ads launch follows once, and an event logged before
// start waits for the first launch and carries the counters of the moment it is taken.
TEST_F(FirstStart, FirstLaunchThenSearchAdsThenTheEventThatWaited) {
  auto lib = facade();
  CompletionProbe event;
  lib->logEventWithEventName("level_done", Value(Value::Dictionary{{"level", 1}}), event.completion());
  advance(0.4);  // the event is built and queued before start
  lib->start();

  ASSERT_TRUE(waitForRequests(3));
  const auto all = bufferedRequests();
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
  // The attempt that sent it reports, once.
  ASSERT_TRUE(event.waitForCall());
  EXPECT_FALSE(event.error);
  EXPECT_EQ(event.callCount(), 1);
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

// A store that exists but cannot be read (here a FIFO where the preferences file should be)
// says nothing about earlier runs: the launch goes out, but not as the installation's first,
// and no search-ads launch follows.
TEST_F(FirstStart, UnreadableStoreMakesNoFirstLaunch) {
  const std::string preferences = UserDefaults::standardPath();
  ASSERT_FALSE(FileSystem::createDirectories(preferences.substr(0, preferences.rfind('/'))));
  ASSERT_TRUE(makeFifo(preferences));

  facade()->start();
  ASSERT_TRUE(waitForAnswered(1));
  waitUntilBufferIdle();
  EXPECT_TRUE(requests(SandboxEndpoint::FirstLaunch).empty());
  EXPECT_TRUE(requests(SandboxEndpoint::SearchAdsLaunch).empty());
  ASSERT_EQ(requests(SandboxEndpoint::Launch).size(), 1u);
}

// A first launch refused by the stop switch, or lost before it was cached, is no launch of
// the installation: the next start is still its first launch, and the search-ads launch is
// still to be sent.
enum class Loss { RefusedWhileStopped, StoppedWhileWaitingForTracking, LostWhileWaitingForTracking };

class FirstLaunchLost : public FacadeE2E, public ::testing::WithParamInterface<Loss> {};

TEST_P(FirstLaunchLost, NextStartIsStillTheInstallationsFirstLaunch) {
  {
    auto lib = facade();
    CompletionProbe launch;
    if (GetParam() == Loss::RefusedWhileStopped) {
      lib->setIsStopped(true);
      lib->startWithCompletionHandler(launch.completion());
    } else {
      lib->waitForATTUserAuthorizationWithTimeoutInterval(10);
      settle();
      lib->startWithCompletionHandler(launch.completion());
      settle();
      if (GetParam() == Loss::StoppedWhileWaitingForTracking) {
        lib->setIsStopped(true);
        advance(10);
      }
    }
    if (GetParam() != Loss::LostWhileWaitingForTracking) {
      ASSERT_TRUE(launch.waitForCall());
      ASSERT_TRUE(launch.error);
      EXPECT_EQ(launch.error->code(), 11);
    }
    settle();
    EXPECT_TRUE(cacheFiles().empty());
  }
  relaunch();

  facade()->start();
  ASSERT_TRUE(waitForAnswered(2));
  waitUntilBufferIdle();
  EXPECT_EQ(requests(SandboxEndpoint::FirstLaunch).size(), 1u);
  EXPECT_EQ(requests(SandboxEndpoint::SearchAdsLaunch).size(), 1u);
  EXPECT_TRUE(requests(SandboxEndpoint::Launch).empty());
  for (const auto& request : answered()) EXPECT_TRUE(request.allChecksPassed()) << failedChecks(request);
}

INSTANTIATE_TEST_SUITE_P(Losses, FirstLaunchLost,
                         ::testing::Values(Loss::RefusedWhileStopped, Loss::StoppedWhileWaitingForTracking,
                                           Loss::LostWhileWaitingForTracking),
                         [](const ::testing::TestParamInfo<Loss>& info) -> std::string {
                           switch (info.param) {
                             case Loss::RefusedWhileStopped: return "RefusedWhileStopped";
                             case Loss::StoppedWhileWaitingForTracking: return "StoppedWhileWaitingForTracking";
                             case Loss::LostWhileWaitingForTracking: return "LostWhileWaitingForTracking";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace trakelle
