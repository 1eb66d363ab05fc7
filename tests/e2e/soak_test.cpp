#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "FacadeE2E.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"

namespace trakelle {
namespace {

using Soak = FacadeE2E;

// Counts answered and failed requests through their completions. The count is shared with
// the completions, which may still come after a failed test stopped waiting.
class AnswerCount {
 public:
  TrakelleLib::Completion completion() {
    return [state = state_](const std::optional<Value>& result, const std::optional<TKSDKError>& error) {
      const Value* status = result ? result->find("statusCode") : nullptr;
      const bool answered = !error && status && status->asInt64() == 200;
      std::lock_guard guard(state->mutex);
      ++(answered ? state->answered : state->failed);
      state->changed.notify_all();
    };
  }
  // True once `total` requests are answered; false at the first failure or after 60 s.
  bool waitFor(int total) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(60),
                             [&] { return state_->failed > 0 || state_->answered >= total; });
    return state_->failed == 0 && state_->answered >= total;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int answered = 0;
    int failed = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Five hundred events through the whole pipeline, each with values of its own as a game
// logs them. Nothing a request needed may outlive its answer: the leak check at the end of
// the sanitizer build's test process sees everything allocated here, the cache is empty,
// and the throttle's table keeps only the keys it can still use.
TEST_F(Soak, FiveHundredEventsAreAnsweredAndLeaveNothingBehind) {
  constexpr int kEvents = 500;
  constexpr int kBatch = 20;  // the buffer keeps 40 waiting requests; more at once would evict
  auto lib = facade();
  CompletionProbe launch;
  lib->startWithCompletionHandler(launch.completion());
  ASSERT_TRUE(launch.waitForCall());
  ASSERT_FALSE(launch.error) << launch.error->description();

  AnswerCount answers;
  for (int sent = 0; sent < kEvents; sent += kBatch) {
    for (int i = 0; i < kBatch; ++i) {
      lib->logEventWithEventName("level_done", Value(Value::Dictionary{{"level", sent + i}, {"score", 1200}}),
                                 answers.completion());
    }
    advance(1);
    ASSERT_TRUE(answers.waitFor(sent + kBatch)) << "within the events " << sent << " to " << sent + kBatch;
  }

  EXPECT_EQ(requests(SandboxEndpoint::InAppEvent).size(), static_cast<std::size_t>(kEvents));
  const std::size_t keys =
      TKSDKFacadeAccess::state(*lib)->read([](const TKSDKFacadeState::Config& c) { return c.lastEventTime.size(); });
  EXPECT_LT(keys, static_cast<std::size_t>(kEvents / 2));
  waitUntilBufferIdle();
  EXPECT_TRUE(cacheFiles().empty());
}

}  // namespace
}  // namespace trakelle
