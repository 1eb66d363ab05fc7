#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "facade/TKSDKInFlight.h"

namespace trakelle {
namespace {

// A request counts from its ticket until its completion has run out of copies, or until
// the ticket is dropped unused (a request the client gave up on before building it).
TEST(InFlightTest, TicketCountsUntilTheCompletionOrTheTicketIsGone) {
  auto inFlight = std::make_shared<TKSDKInFlight>();
  {
    auto ticket = inFlight->ticket();
    EXPECT_EQ(inFlight->count(), 1u);
    auto moved = std::move(ticket);
    EXPECT_EQ(inFlight->count(), 1u);  // moving passes the one count on
  }
  EXPECT_EQ(inFlight->count(), 0u);

  int calls = 0;
  TrakelleLib::Completion completion =
      inFlight->ticket().track([&](const std::optional<Value>&, const std::optional<TKSDKError>&) { ++calls; });
  auto copy = completion;
  EXPECT_EQ(inFlight->count(), 1u);
  completion(std::nullopt, std::nullopt);
  EXPECT_EQ(calls, 1);
  completion = nullptr;
  EXPECT_EQ(inFlight->count(), 1u);  // a copy still holds it
  copy = nullptr;
  EXPECT_EQ(inFlight->count(), 0u);

  // An empty ticket changes nothing, and an empty completion still counts while it lives.
  EXPECT_FALSE(TKSDKInFlight::Ticket().track(nullptr));
  auto counting = inFlight->ticket().track(nullptr);
  ASSERT_TRUE(counting);
  counting(std::nullopt, std::nullopt);
  EXPECT_EQ(inFlight->count(), 1u);
  counting = nullptr;
  EXPECT_EQ(inFlight->count(), 0u);
}

}  // namespace
}  // namespace trakelle
