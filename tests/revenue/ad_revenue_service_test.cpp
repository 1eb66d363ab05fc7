/*
 * Runs the ad-revenue module against a started facade and the sandbox server, sending one event by
 * a direct call and one as an intercepted event, then reads both request bodies back in the order
 * they were sent.
 */
#include <gtest/gtest.h>

#include "FacadeE2E.h"
#include "request/TKSDKError.h"
#include "trakelle/TKADREvent.h"
#include "trakelle/TrakelleAdRevenue.h"

namespace trakelle {
namespace {

using AdRevenueService = FacadeE2E;

// Both roads end in the facade's ad-revenue request, which the service reads and counts.
TEST_F(AdRevenueService, GenericAndInterceptedEventsReachTheAdRevenueEndpoint) {
  auto lib = facade();
  lib->setDisableCollectASA(true);
  lib->start();
  ASSERT_TRUE(waitForRequests(1));
  TrakelleAdRevenue::start();
  const auto module = TrakelleAdRevenue::shared();
  module->logAdRevenueWithMonetizationNetwork("testnet", TrakelleAdRevenue::kMediationApplovinMax, 0.02, "USD",
                                              Value(Value::Dictionary{{"ad_unit", "top"}, {"ad_type", "banner"}}));
  module->trackEvent(TKADREvent::eventWithName(
      "testads", TrakelleAdRevenue::kImpressionActionName, "banner", Value(Value::Dictionary{{"placement", "menu"}}),
      TKSDKError::errorWithDomain("com.testads", 2, std::nullopt, std::string("late"), nullptr)));
  // The launch was the first request, so the two ad events bring the total to three.
  ASSERT_TRUE(waitForRequests(3));
  waitUntilBufferIdle();
  const auto sent = requests(SandboxEndpoint::AdRevenue);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) EXPECT_TRUE(request.allChecksPassed()) << failedChecks(request);
  EXPECT_EQ(*sent[0].bodyValue("adrevenue_counter"), Value(1));
  // The ad data travels under ad_network and not as an eventvalue.
  EXPECT_FALSE(sent[0].bodyValue("eventvalue"));
  EXPECT_EQ(*sent[0].bodyValue("ad_network")->find("payload")->find("ad_unit"), Value("top"));
  // The error given to the intercepted event keeps its own code, 2, inside the body.
  EXPECT_EQ(*sent[1].bodyValue("ad_network")->find("error")->find("code"), Value(2));
}

}  // namespace
}  // namespace trakelle
