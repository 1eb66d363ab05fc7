#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/WorkerPool.h"
#include "dispatch_test_support.h"

namespace trakelle {
namespace {

using ::testing::ElementsAre;

TEST(DispatchQueueTest, SerialQueueRunsItemsOneAtATimeInSubmissionOrder) {
  auto queue = DispatchQueue::serial("com.test.fifo");
  constexpr int kProducers = 4;
  constexpr int kItems = 500;
  std::atomic<bool> running{false};
  std::atomic<bool> overlapped{false};
  std::vector<std::pair<int, int>> seen;  // touched only on the queue, so unguarded

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        queue->async([&, p, i] {
          if (running.exchange(true)) overlapped = true;
          seen.emplace_back(p, i);
          running = false;
        });
      }
    });
  }
  for (auto& producer : producers) producer.join();
  queue->sync([] {});

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kItems));
  std::vector<int> next(kProducers, 0);
  for (const auto& [producer, index] : seen) {
    EXPECT_EQ(index, next[producer]++) << "producer " << producer << " out of order";
  }
}

TEST(DispatchQueueTest, SyncRunsOnTheCallersThreadAfterEarlierWork) {
  auto queue = DispatchQueue::serial("com.test.sync");
  std::latch release(1);
  std::vector<std::string> order;
  queue->async([&] {
    release.wait();
    order.push_back("async");
  });
  std::thread releaser([&] { release.count_down(); });
  std::thread::id ranOn;
  queue->sync([&] {
    order.push_back("sync");
    ranOn = std::this_thread::get_id();
  });
  releaser.join();
  queue->async([&] { order.push_back("after"); });
  queue->sync([] {});
  EXPECT_THAT(order, ElementsAre("async", "sync", "after"));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(DispatchQueueTest, AsyncOrRunHereRunsAnIdleQueueOnTheCallerAndQueuesBehindABusyOne) {
  auto queue = DispatchQueue::serial("com.test.runhere");
  std::thread::id ranOn;
  bool wasCurrent = false;
  queue->asyncOrRunHere([&] {
    ranOn = std::this_thread::get_id();
    wasCurrent = queue->isCurrent();
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());  // ran before the call returned
  EXPECT_TRUE(wasCurrent);

  std::latch release(1);
  std::vector<std::string> order;  // touched only on the queue
  queue->async([&] {
    release.wait();
    order.push_back("first");
  });
  queue->asyncOrRunHere([&] { order.push_back("second"); });
  EXPECT_TRUE(order.empty());  // busy: queued, not run here
  release.count_down();
  queue->sync([] {});
  EXPECT_THAT(order, ElementsAre("first", "second"));

  // The global queue takes the work as async() does.
  std::promise<void> unused;
  DispatchQueue::global()->asyncOrRunHere([&] { unused.set_value(); });
  unused.get_future().wait();
}

// A queue whose pool thread has not started (every pool thread is busy) is taken over by a
// caller that runs no queue's work; from inside another queue's work it only queues.
TEST(DispatchQueueTest, AsyncOrRunHereTakesOverAQueueWaitingForAPoolThread) {
  const std::size_t width = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, WorkerPool::kSharedWidth);
  // Shared with the jobs: they may still be leaving a wait when the test is over.
  auto occupied = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(width));
  auto release = std::make_shared<std::latch>(1);
  for (std::size_t i = 0; i < width; ++i) {
    WorkerPool::shared().submit([occupied, release] {
      occupied->count_down();
      release->wait();
    });
  }
  occupied->wait();

  auto queue = DispatchQueue::serial("com.test.takeover");
  auto other = DispatchQueue::serial("com.test.takeover-other");
  std::vector<std::string> order;  // touched only on the queue
  std::vector<std::thread::id> threads;
  const auto record = [&](const char* name) {
    order.push_back(name);
    threads.push_back(std::this_thread::get_id());
  };
  // From a thread of its own: the main thread counts as running the main queue's work.
  std::thread caller([&] {
    queue->async([&] { record("queued"); });
    // Inside another queue's work (an idle one, run here) the caller only queues.
    other->asyncOrRunHere([&] { queue->asyncOrRunHere([&] { record("from other"); }); });
    EXPECT_TRUE(order.empty());
    queue->asyncAheadOrRunHere([&] { record("ahead"); });
    EXPECT_THAT(order, ElementsAre("ahead", "queued", "from other"));
    EXPECT_THAT(threads, ::testing::Each(std::this_thread::get_id()));
  });
  caller.join();

  release->count_down();
  queue->sync([] {});  // the pool's late job finds nothing of its own to do
  queue->async([&] { record("later"); });
  queue->sync([] {});
  EXPECT_THAT(order, ElementsAre("ahead", "queued", "from other", "later"));
}

// Work sent ahead passes the work already waiting, never the running item, and keeps its
// own order.
TEST(DispatchQueueTest, AsyncAheadPassesWaitingWorkInItsOwnOrder) {
  auto queue = DispatchQueue::serial("com.test.ahead");
  std::vector<std::string> order;  // touched only on the queue
  // Queues what `more` queues while an item runs, then lets everything run.
  const auto whileRunning = [&](const std::function<void()>& more) {
    std::latch started(1);
    std::latch release(1);
    order.clear();
    queue->async([&] {
      started.count_down();
      release.wait();
      order.push_back("running");
    });
    started.wait();
    more();
    release.count_down();
    queue->sync([] {});
  };

  whileRunning([&] {
    queue->async([&] { order.push_back("waiting 1"); });
    queue->async([&] { order.push_back("waiting 2"); });
    queue->asyncAhead([&] { order.push_back("ahead 1"); });
    queue->asyncAhead([&] { order.push_back("ahead 2"); });
    queue->async([&] { order.push_back("waiting 3"); });
    // Busy: queued as asyncAhead() queues, not run here.
    queue->asyncAheadOrRunHere([&] { order.push_back("ahead 3"); });
  });
  EXPECT_THAT(order, ElementsAre("running", "ahead 1", "ahead 2", "ahead 3", "waiting 1", "waiting 2", "waiting 3"));

  // Idle: run by the caller before the call returns.
  std::thread::id ranOn;
  queue->asyncAheadOrRunHere([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // Once the items sent ahead have run, the next one sent ahead is first again.
  whileRunning([&] {
    queue->async([&] { order.push_back("waiting"); });
    queue->asyncAhead([&] { order.push_back("ahead"); });
  });
  EXPECT_THAT(order, ElementsAre("running", "ahead", "waiting"));
}

TEST(DispatchQueueTest, IsCurrentAndCurrentLabelFollowAsyncAndNestedSync) {
  auto a = DispatchQueue::serial("com.test.a");
  auto b = DispatchQueue::serial("com.test.b");
  auto main = DispatchQueue::main();

  // The test body runs on the process's main thread.
  EXPECT_TRUE(main->isCurrent());
  EXPECT_FALSE(a->isCurrent());
  EXPECT_EQ(DispatchQueue::currentLabel(), "com.apple.main-thread");

  struct Seen {
    bool a, b, main;
    std::string label;
  };
  auto look = [&] { return Seen{a->isCurrent(), b->isCurrent(), main->isCurrent(), DispatchQueue::currentLabel()}; };
  Seen inAsync{}, inNestedSync{}, inSyncFromMain{}, inGlobal{};
  a->async([&] {
    inAsync = look();
    b->sync([&] { inNestedSync = look(); });
  });
  a->sync([&] { inSyncFromMain = look(); });
  std::promise<Seen> fromGlobal;
  DispatchQueue::global()->async([&] { fromGlobal.set_value(look()); });
  inGlobal = fromGlobal.get_future().get();

  EXPECT_TRUE(inAsync.a && !inAsync.b && !inAsync.main);
  EXPECT_EQ(inAsync.label, "com.test.a");
  EXPECT_TRUE(inNestedSync.a && inNestedSync.b && !inNestedSync.main) << "a is held while b runs";
  EXPECT_EQ(inNestedSync.label, "com.test.b");
  EXPECT_TRUE(inSyncFromMain.a && inSyncFromMain.main);
  EXPECT_EQ(inSyncFromMain.label, "com.test.a");
  EXPECT_TRUE(!inGlobal.a && !inGlobal.main);
  EXPECT_EQ(inGlobal.label, DispatchQueue::global()->label());
  EXPECT_FALSE(DispatchQueue::global()->isCurrent());
}

TEST(DispatchQueueTest, GetSpecificReadsTheInnermostQueuesTag) {
  static const char key = 0;
  int tagA = 1, tagB = 2;
  auto a = DispatchQueue::serial("com.test.tagged");
  auto b = DispatchQueue::serial("com.test.other");
  auto untagged = DispatchQueue::serial("com.test.untagged");
  a->setSpecific(&key, &tagA);
  b->setSpecific(&key, &tagB);

  void* onA = nullptr;
  void* onBInsideA = nullptr;
  void* onUntaggedInsideA = nullptr;
  a->sync([&] {
    onA = DispatchQueue::getSpecific(&key);
    b->sync([&] { onBInsideA = DispatchQueue::getSpecific(&key); });
    untagged->sync([&] { onUntaggedInsideA = DispatchQueue::getSpecific(&key); });
  });
  EXPECT_EQ(onA, &tagA);
  EXPECT_EQ(onBInsideA, &tagB);
  EXPECT_EQ(onUntaggedInsideA, nullptr);
  EXPECT_EQ(DispatchQueue::getSpecific(&key), nullptr);

  a->setSpecific(&key, nullptr);
  a->sync([&] { onA = DispatchQueue::getSpecific(&key); });
  EXPECT_EQ(onA, nullptr);
}

TEST(DispatchQueueDeathTest, SyncOntoTheQueueTheCallerRunsOnAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::serial("com.test.self");
        queue->sync([&] { queue->sync([] {}); });
      },
      "sync onto \"com.test.self\".*would deadlock");
  EXPECT_DEATH(
      {
        auto outer = DispatchQueue::serial("com.test.outer");
        auto inner = DispatchQueue::serial("com.test.inner");
        outer->sync([&] { inner->sync([&] { outer->sync([] {}); }); });
      },
      "sync onto \"com.test.outer\".*would deadlock");
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::serial("com.test.fromasync");
        queue->async([&] { queue->sync([] {}); });
        std::promise<void>().get_future().wait();
      },
      "sync onto \"com.test.fromasync\".*would deadlock");
  EXPECT_DEATH(DispatchQueue::main()->sync([] {}), "sync onto \"com.apple.main-thread\".*would deadlock");
}

TEST(DispatchQueueTest, AsyncAfterWaitsForTheClock) {
  ScopedManualClock clock;
  auto queue = DispatchQueue::serial("com.test.after");
  bool ran = false;
  queue->asyncAfter(5, [&] { ran = true; });

  clock->advance(4.9);
  queue->sync([] {});
  EXPECT_FALSE(ran);

  clock->advance(0.1);
  queue->sync([] {});
  EXPECT_TRUE(ran);
}

TEST(DispatchQueueTest, AsyncAfterWithoutDelayNeedsNoClock) {
  ScopedManualClock clock;
  auto queue = DispatchQueue::serial("com.test.nodelay");
  int ran = 0;
  queue->asyncAfter(0, [&] { ++ran; });
  queue->asyncAfter(-1, [&] { ++ran; });
  queue->sync([] {});
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST(DispatchQueueTest, QueueDroppedWithPendingWorkStillRunsIt) {
  std::latch release(1);
  std::atomic<int> ran{0};
  std::promise<void> done;
  std::weak_ptr<DispatchQueue> weak;
  {
    auto queue = DispatchQueue::serial("com.test.orphan");
    weak = queue;
    queue->async([&] { release.wait(); });
    for (int i = 0; i < 10; ++i) queue->async([&] { ++ran; });
    queue->async([&] { done.set_value(); });
  }
  EXPECT_FALSE(weak.expired()) << "the queue keeps itself alive while it has work";
  release.count_down();
  done.get_future().wait();
  EXPECT_EQ(ran, 10);
  // Once drained, the queue goes away: nothing holds it in a cycle.
  while (!weak.expired()) std::this_thread::yield();
}

TEST(DispatchQueueTest, GlobalQueueRunsWorkConcurrently) {
  std::latch bothRunning(2);
  DispatchGroup group;
  std::atomic<int> onGlobal{0};
  for (int i = 0; i < 2; ++i) {
    DispatchQueue::global()->async(group, [&] {
      if (DispatchQueue::global()->isCurrent()) ++onGlobal;
      bothRunning.arrive_and_wait();  // deadlocks if the two items ran one after the other
    });
  }
  group.wait();
  EXPECT_EQ(onGlobal, 2);
}

// More items block at once than the pool has threads; each waits for all of them, so
// they only finish if the pool grows. Covers both kinds of blocking wait.
TEST(DispatchQueueTest, BlockedWaitsDoNotStarveThePool) {
  const int blockers = static_cast<int>(4 * std::max(2u, std::thread::hardware_concurrency()) + 8);
  DispatchGroup arrived;
  for (int i = 0; i < blockers; ++i) arrived.enter();
  auto gate = DispatchQueue::serial("com.test.gate");
  gate->async([&] { arrived.wait(); });  // holds `gate` until every blocker has arrived

  DispatchGroup finished;
  std::atomic<int> passed{0};
  for (int i = 0; i < blockers; ++i) {
    DispatchQueue::global()->async(finished, [&, i] {
      arrived.leave();
      if (i % 2 == 0) {
        gate->sync([&] { ++passed; });
      } else {
        arrived.wait();
        ++passed;
      }
    });
  }
  finished.wait();
  EXPECT_EQ(passed, blockers);
}

// A wait that blocks the pool's only running thread gets a stand-in; once the wait is
// over the stand-in parks, and the next wait calls it back instead of starting a thread.
TEST(WorkerPoolTest, AStandInIsCalledBackForTheNextWaitInsteadOfANewThread) {
  // Its threads outlive the test, parked, as the shared pool's outlive their users.
  static WorkerPool& pool = *new WorkerPool(1);
  for (int round = 0; round < 3; ++round) {
    // Shared with the jobs: they may still be leaving a wait when the round is over.
    auto blocking = std::make_shared<std::latch>(1);
    auto released = std::make_shared<std::latch>(1);
    auto done = std::make_shared<std::latch>(1);
    pool.submit([blocking, released, done] {
      WorkerPool::BlockingScope scope;
      blocking->count_down();
      released->wait();
      done->count_down();
    });
    blocking->wait();
    pool.submit([released] { released->count_down(); });  // runs only on a stand-in
    done->wait();
    // The thread left over parks once it has nothing to do.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.threadsParked() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(pool.threadsParked(), 1u) << "round " << round;
  }
  EXPECT_EQ(pool.threadsStarted(), 2u);
}

TEST(DispatchQueueDeathTest, ProcessMayExitWithTimersArmedAndWorkPending) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto queue = DispatchQueue::serial("com.test.exit");
        std::latch never(1);
        queue->async([&] { never.wait(); });  // a pool thread is busy when exit comes
        queue->async([] {});
        queue->asyncAfter(3600, [] {});
        auto timer = DispatchTimer::make(queue, 1.0, [] {});
        timer->resume();
        DispatchQueue::main()->async([] {});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trakelle
