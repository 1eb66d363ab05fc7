// The remote configuration end to end: fetched and reported with the next launch, and
// switching on the exception upload and the remote debugger; the proxy once a launch
// answer asks for monitoring.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "FacadeE2E.h"
#include "diagnostics/TKSDKLog.h"
#include "platform/app/Application.h"

namespace trakelle {
namespace {

using RemoteConfigE2E = FacadeE2E;

// The launch must give the ver text back as c_ver, so changing it here also changes what the first
// test expects. The two features switch on the two uploads that test waits for.
const std::string kBothFeatures =
    R"({"ver":"e2e-1","features":{"r_debugger":[{"data":{"v1":{"ttl":4102444800,"counter":10}}}],)"
    R"("exc_mngr":[{"data":{"v1":{"min":1,"ttl":4102444800,"expire":30,"sdk_ver":"6.14"}}}]}})";

// Polls in real time, every 5 ms, until one request has arrived. After 20 s it gives up and
// returns an empty list without failing the test, so callers must check the size before they
// index.
std::vector<SandboxRequest> waitFor(Sandbox& sandbox, SandboxEndpoint endpoint) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sandbox.requests(endpoint).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sandbox.requests(endpoint);
}

TEST_F(RemoteConfigE2E, ConfigurationIsReportedAndSwitchesTheUploadsOn) {
  // The sandbox gets the configuration before the facade exists, so the first fetch already meets
  // it.
  sandbox().setConfiguration(kAppId, kBothFeatures);
  auto lib = facade();
  lib->start();
  ASSERT_TRUE(waitForRequests(1));
  const auto launch = bufferedRequests()[0];
  const Value* meta = launch.bodyValue("meta");
  ASSERT_TRUE(meta && meta->find("rc")) << "no report in the launch";
  EXPECT_EQ(*meta->find("rc")->find("sig"), Value("success"));
  EXPECT_EQ(*meta->find("rc")->find("c_ver"), Value("e2e-1"));
  ASSERT_EQ(requests(SandboxEndpoint::Configuration).size(), 1u);
  EXPECT_TRUE(requests(SandboxEndpoint::Configuration)[0].passed("app"));
  waitUntilBufferIdle();

  lib->sendException();
  // Both uploads are awaited only after this background entry, and the launch traffic has drained
  // before it. The test therefore does not tell which of the two steps sends an upload.
  Application::shared().didEnterBackground();

  const auto exceptions = waitFor(sandbox(), SandboxEndpoint::ExceptionManager);
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_TRUE(exceptions[0].allChecksPassed()) << failedChecks(exceptions[0]);
  EXPECT_TRUE(exceptions[0].passed("authorization"));

  const auto debug = waitFor(sandbox(), SandboxEndpoint::RemoteDebugV2);
  ASSERT_FALSE(debug.empty());
  EXPECT_TRUE(debug[0].allChecksPassed()) << failedChecks(debug[0]);
  EXPECT_TRUE(debug[0].passed("log lines"));
}

TEST_F(RemoteConfigE2E, ProxyUploadsOnceTheLaunchAnswerAsksForMonitoring) {
  // Every launch answer sets the switch: the search-ads launch follows the first one.
  for (const auto endpoint : {SandboxEndpoint::FirstLaunch, SandboxEndpoint::SearchAdsLaunch}) {
    sandbox().script(endpoint, SandboxAnswer::withStatus(200, R"({"monitor":1})"));
  }
  auto lib = facade();
  lib->start();
  ASSERT_TRUE(waitForAnswered(1));
  waitUntilBufferIdle();
  TKSDKLog::flush();

  const auto uploads = waitFor(sandbox(), SandboxEndpoint::RemoteDebug);
  ASSERT_FALSE(uploads.empty());
  EXPECT_TRUE(uploads[0].allChecksPassed()) << failedChecks(uploads[0]);
  EXPECT_TRUE(uploads[0].passed("log lines"));
  const Value* lines = uploads[0].bodyValue("data");
  ASSERT_TRUE(lines && lines->size() > 0);
  // The size check above also guards this index: on an empty array size() - 1 would wrap to a huge
  // number. The removal must be the newest line of the upload, so a line logged after it would
  // fail the test.
  EXPECT_NE(lines->at(lines->size() - 1)->asString()->find("[PROXY] Will remove"), std::string::npos);
}

}  // namespace
}  // namespace trakelle
