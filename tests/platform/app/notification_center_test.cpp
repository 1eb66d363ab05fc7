/*
 * Tests how the notification center picks observers and when and where it calls them. Observers
 * without a queue are called during post on the posting thread; those with a queue hear later, on
 * that queue. Most tests use a center of their own, so no observer leaks into another test, and
 * those with a serial queue sync on it before looking at results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/app/NotificationCenter.h"
#include "platform/base/Platform.h"

namespace trakelle {
namespace {

using ::testing::ElementsAre;
using Token = NotificationCenter::ObserverToken;

TEST(NotificationCenterTest, DeliversToMatchingObserversInRegistrationOrderOnThePostingThread) {
  NotificationCenter center;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  auto record = [&](std::string who) {
    return [&, who](const Notification& note) {
      std::string info = note.userInfo ? note.userInfo->at("key") : "-";
      calls.push_back(who + ":" + note.name + ":" + info);
      threads.push_back(std::this_thread::get_id());
    };
  };
  center.addObserver("A", nullptr, record("first-A"));
  center.addObserver("B", nullptr, record("B"));
  center.addObserver("", nullptr, record("any"));
  center.addObserver("A", nullptr, record("second-A"));
  // A null block is refused with the invalid token, so there is no observer to call later.
  EXPECT_EQ(center.addObserver("A", nullptr, nullptr), NotificationCenter::kInvalidObserver);

  center.post("A", Notification::UserInfo{{"key", "value"}});
  center.post("C");
  // The observer with an empty name hears both posts and keeps its place between the two for "A".
  // "B" is never posted. The post of "C" carries no info, which shows as "-".
  EXPECT_THAT(calls, ElementsAre("first-A:A:value", "any:A:value", "second-A:A:value", "any:C:-"));
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(NotificationCenterTest, ObserverWithAQueueHearsOnThatQueue) {
  NotificationCenter center;
  auto queue = DispatchQueue::serial("com.test.observer");
  bool heard = false;
  bool onQueue = false;
  center.addObserver("N", queue, [&](const Notification&) {
    heard = true;
    onQueue = queue->isCurrent();
  });
  center.post("N");
  // The queue is serial, so this empty block runs after the delivery. Without it the flags could
  // be read too early.
  queue->sync([] {});
  EXPECT_TRUE(heard);
  EXPECT_TRUE(onQueue);
}

TEST(NotificationCenterTest, ObserversMayChangeTheTableWhilePostIsRunning) {
  NotificationCenter center;
  std::vector<std::string> calls;
  Token removedByFirst = 0;
  Token selfRemoving = 0;
  center.addObserver("N", nullptr, [&](const Notification&) {
    calls.push_back("first");
    // Clearing the token makes this block run once, so the second post adds no further observer.
    if (removedByFirst) {
      center.removeObserver(removedByFirst);
      removedByFirst = 0;
      center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back("added"); });
      center.post("Nested");  // re-entrant posting must not deadlock
    }
  });
  removedByFirst = center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back("removed"); });
  // The token is captured by reference because its value is known only after addObserver returns.
  selfRemoving = center.addObserver("N", nullptr, [&](const Notification&) {
    calls.push_back("self");
    center.removeObserver(selfRemoving);
  });
  center.addObserver("Nested", nullptr, [&](const Notification&) { calls.push_back("nested"); });

  center.post("N");
  // In this post "removed" is already gone when its turn comes, "added" came too late to take
  // part, and the nested post finishes before "self" is called. The second post then finds only
  // "first" and "added".
  EXPECT_THAT(calls, ElementsAre("first", "nested", "self"));
  calls.clear();
  center.post("N");
  EXPECT_THAT(calls, ElementsAre("first", "added"));
}

TEST(NotificationCenterTest, ObserverRemovedBeforeItsQueuedDeliveryRunsIsNotCalled) {
  NotificationCenter center;
  auto queue = DispatchQueue::serial("com.test.late-removal");
  bool heard = false;
  const Token token = center.addObserver("N", queue, [&](const Notification&) { heard = true; });
  std::latch release(1);
  // Holds the serial queue so that the delivery is still waiting when the observer is removed;
  // otherwise it might already have run.
  queue->async([&] { release.wait(); });
  center.post("N");
  center.removeObserver(token);
  release.count_down();
  // Waits until the delivery has had its turn, so a false flag means it was skipped, not that it
  // is late.
  queue->sync([] {});
  EXPECT_FALSE(heard);
}

TEST(NotificationCenterTest, PlatformHasOneProcessWideCenter) {
  // Compares addresses, so both calls must return the same object.
  EXPECT_EQ(&Platform::notificationCenter(), &Platform::notificationCenter());
}

}  // namespace
}  // namespace trakelle
