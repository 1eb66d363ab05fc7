#include <gtest/gtest.h>

#include <thread>

#include "attribution/TKSDKFacebookBridge.h"
#include "platform/app/Runtime.h"
#include "platform/base/Platform.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Container.h"
#include "platform/time/ManualClock.h"
#include "support/TempDir.h"
#include "trakelle/TrakelleClassRegistry.h"

namespace trakelle {
namespace {

// Holds the replaced clock, the temporary container and the answers of the latest fetch. Members
// are destroyed in reverse order, so bridge_ goes before the clock and the container it works
// with.
class FacebookBridge : public ::testing::Test {
 protected:
  // Both classes are removed first, so that each test starts as an app without the SDK, whatever
  // ran before it.
  void SetUp() override {
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
    Platform::runtime().unregisterClass(TKSDKFacebookBridge::kAppLinkUtilityClass);
    Platform::runtime().unregisterClass(TKSDKFacebookBridge::kAppEventsUtilityClass);
  }
  void TearDown() override {
    Platform::runtime().unregisterClass(TKSDKFacebookBridge::kAppLinkUtilityClass);
    Platform::runtime().unregisterClass(TKSDKFacebookBridge::kAppEventsUtilityClass);
    Platform::setClock(previousClock_);
  }

  // Every answer the bridge gives for one fetch.
  std::vector<Value::Dictionary> fetch() {
    // The list is shared with the callback, which may run long after this method has returned. The
    // returned copy shows just the answers given by then; answers_ also shows later ones. Each
    // fetch starts a new list, so a test finds its latest answer at index 0.
    auto answers = std::make_shared<std::vector<Value::Dictionary>>();
    bridge_.fetchFacebookDeferredAppLink([answers](std::optional<Value::Dictionary> answer) {
      // A call without a dictionary is stored as an empty one, so the size of the list is the
      // number of calls.
      answers->push_back(answer.value_or(Value::Dictionary{}));
    });
    answers_ = answers;
    return *answers;
  }
  void registerFetch(TrakelleClassRegistry::FetchDeferredAppLink fetch) {
    TrakelleClassRegistry::registerClassMethod(TKSDKFacebookBridge::kAppLinkUtilityClass,
                                               TKSDKFacebookBridge::kFetchDeferredAppLinkSelector, std::move(fetch));
  }

  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock_;
  TKSDKFacebookBridge bridge_;
  std::shared_ptr<std::vector<Value::Dictionary>> answers_;
};

TEST_F(FacebookBridge, WithoutTheSDKEachValueSaysSo) {
  EXPECT_FALSE(bridge_.retrievePersistedAnonymousID());
  auto answers = fetch();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (Value::Dictionary{{"error", "`FBSDKAppLinkUtility` class not found"}}));

  // The class is now there but has no fetch method, which gives a different error from a missing
  // class.
  TrakelleClassRegistry::registerClass(TKSDKFacebookBridge::kAppLinkUtilityClass);
  answers = fetch();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (Value::Dictionary{{"error", "Unknown error"}}));
}

TEST_F(FacebookBridge, AnonymousIdComesFromTheSDKsFileOnly) {
  const std::string path = TKSDKFacebookBridge::persistenceFilePath(TKSDKFacebookBridge::kAnonymousIDFileName);
  FileSystem::createDirectories(Platform::container()->libraryDirectory());
  // writeFileAtomically returns an error when it fails, so false means the file was written.
  ASSERT_FALSE(FileSystem::writeFileAtomically(path, R"({"anon_id": "XZ-123"})"));
  EXPECT_FALSE(bridge_.retrievePersistedAnonymousID());  // the SDK is not in the app
  TrakelleClassRegistry::registerClass(TKSDKFacebookBridge::kAppEventsUtilityClass);
  EXPECT_EQ(bridge_.retrievePersistedAnonymousID(), "XZ-123");
  // An empty file, text that is not JSON, an id that is no text and a top level that is no
  // dictionary each give no id.
  for (const char* content : {"", "not json", R"({"anon_id": 5})", "[1]"}) {
    ASSERT_FALSE(FileSystem::writeFileAtomically(path, content));
    EXPECT_FALSE(bridge_.retrievePersistedAnonymousID()) << content;
  }
}

TEST_F(FacebookBridge, AnswerWithLinkOrErrorAndElapsedTime) {
  TrakelleClassRegistry::DeferredAppLinkHandler pending;
  // Keeping the handler instead of calling it leaves the fetch open, so the test decides when and
  // with what it is answered.
  registerFetch([&pending](TrakelleClassRegistry::DeferredAppLinkHandler handler) { pending = std::move(handler); });
  fetch();
  // "ttr" is the time from the fetch to its answer, in seconds as text: 1.5 here, and "0" in the
  // fetches below, where the clock stands still.
  clock_->advance(1.5);
  pending("https://fb.example/applink?x=1", std::nullopt);
  ASSERT_EQ(answers_->size(), 1u);
  EXPECT_EQ(answers_->at(0), (Value::Dictionary{{"link", "https://fb.example/applink?x=1"}, {"ttr", "1.5"}}));

  fetch();
  // Neither a link nor an error still counts as an answer, with an empty link and no "error" key.
  pending(std::nullopt, std::nullopt);
  EXPECT_EQ(answers_->at(0), (Value::Dictionary{{"link", ""}, {"ttr", "0"}}));

  fetch();
  pending(std::nullopt, std::string("The operation couldn't be completed"));
  EXPECT_EQ(answers_->at(0), (Value::Dictionary{{"error", "The operation couldn't be completed"}, {"ttr", "0"}}));
}

// An SDK that never calls back holds the launch for five seconds at most, and an answer
// after the time-out is dropped: one answer, whichever comes first.
TEST_F(FacebookBridge, TheWaitIsBoundedAndAnsweredOnce) {
  TrakelleClassRegistry::DeferredAppLinkHandler pending;
  registerFetch([&pending](TrakelleClassRegistry::DeferredAppLinkHandler handler) { pending = std::move(handler); });
  fetch();
  // After 4.9 seconds the fetch is still waiting; the next 0.1 completes the five seconds, and the
  // time-out answer is there as soon as advance returns.
  clock_->advance(4.9);
  EXPECT_TRUE(answers_->empty());
  clock_->advance(0.1);
  ASSERT_EQ(answers_->size(), 1u);
  EXPECT_TRUE(answers_->at(0).contains("error"));
  pending("https://late.example", std::nullopt);
  EXPECT_EQ(answers_->size(), 1u);

  // The opposite order: the SDK answers first, and passing the deadline afterwards must not add a
  // second answer.
  fetch();
  pending("https://early.example", std::nullopt);
  clock_->advance(10);
  EXPECT_EQ(answers_->size(), 1u);
}

}  // namespace
}  // namespace trakelle
