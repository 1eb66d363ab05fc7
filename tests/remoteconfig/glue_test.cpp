// What the facade switches when a configuration is applied.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/base/Platform.h"
#include "platform/time/ManualClock.h"
#include "remoteconfig/TKSDKRCConfiguration.h"
#include "remoteconfig/TKSDKRemoteConfigGlue.h"
#include "request/TKSDKRouter.h"

namespace trakelle {
namespace {

TEST(RemoteConfigGlue, RemoteDebuggerIsEnabledOnlyBelowItsLaunchCounter) {
  auto clock = std::make_shared<ManualClock>(1'700'000'000);
  const auto previous = Platform::clock();
  Platform::setClock(clock);

  std::int64_t launches = 3;
  std::optional<bool> enabled;
  TKSDKRemoteConfigGlue::Host host;
  host.APIGateway = [] { return std::uint64_t{0}; };
  host.launchCount = [&] { return launches; };
  host.setRemoteDebuggerEnabled = [&](bool on) { enabled = on; };
  auto glue = std::make_shared<TKSDKRemoteConfigGlue>(host);

  const auto withCounter = [](int counter) {
    return std::make_shared<TKSDKRCConfiguration>(
        R"({"ver":"c","features":{"r_debugger":[{"data":{"v1":{"ttl":1700100000,"counter":)" + std::to_string(counter) +
            "}}}]}}",
        1'700'000'000, nullptr);
  };
  struct Case {
    std::shared_ptr<TKSDKRCConfiguration> configuration;
    bool enabled;
  };
  for (const Case& c : {Case{withCounter(3), false}, Case{withCounter(4), true},
                        Case{std::make_shared<TKSDKRCConfiguration>(R"({"ver":"c"})", 1, nullptr), false}}) {
    enabled.reset();
    glue->didUpdateRemoteControlWithConfiguration(c.configuration, TKSDKRemoteConfigDelegate::Server);
    ASSERT_TRUE(enabled.has_value());
    EXPECT_EQ(*enabled, c.enabled);
  }
  // Logs of launch 3 are still reported under a counter of 3; none before a controller exists.
  EXPECT_TRUE(withCounter(3)->remoteDebugShouldReportFor(3));
  EXPECT_FALSE(glue->remoteDebugShouldReportFor(0));
  EXPECT_FALSE(glue->lastUpdateMetadata());
  // Without both the key and the app id nothing is queued (and no buffer is asked for).
  glue->willUpdateConfig();
  Platform::setClock(previous);
}

}  // namespace
}  // namespace trakelle
