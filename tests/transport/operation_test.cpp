/*
 * Checks the life of a single operation and the order in which a queue runs several. An operation
 * calls its block from start and stays executing until someone calls finishWithStatusCode, from
 * whatever thread. Started keeps the operation so that a test can finish it by hand, while
 * AsyncWork finishes it from a thread of its own. The queue test builds on this: the next
 * operation may begin only when the one before has finished, and the barrier comes after them all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/time/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Platform.h"
#include "request/TKSDKEvent.h"
#include "support/RecordingLogClient.h"
#include "transport/TKSDKOperation.h"
#include "transport/TKSDKOperationQueue.h"

namespace trakelle {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// An event with a fixed timestamp, written into the dictionary the event itself holds.
std::shared_ptr<TKSDKEvent> record(TKSDKEventOptions options) {
  auto event = std::make_shared<TKSDKEvent>(TKSDKEvent::singleEventWithOptions(options));
  (*event->parameters())["timestamp"] = Value("1700000000.000000");
  return event;
}

// The operation handed to the block, kept so the test can finish it later.
struct Started {
  std::mutex mutex;
  std::shared_ptr<TKSDKOperation> operation;
  int calls = 0;

  // The block points back at this object, so a Started must outlive every start of the operations
  // made with it. It also keeps the operation alive through its own reference until that is
  // replaced or reset.
  TKSDKOperation::ExecutionBlock block() {
    return [this](const std::shared_ptr<TKSDKOperation>& op) {
      std::lock_guard guard(mutex);
      operation = op;
      ++calls;
    };
  }
};

TEST(OperationTest, StaysExecutingUntilItsWorkFinishesItFromAnyThread) {
  Started started;
  auto operation = TKSDKOperation::create("op-1", record(0x80), started.block());
  EXPECT_TRUE(operation->isAsynchronous());
  EXPECT_FALSE(operation->isExecuting());

  operation->start();
  // start has called the block before it returns, so the operation is already here. Fatal, because
  // the thread below dereferences it.
  ASSERT_EQ(started.operation, operation);
  EXPECT_TRUE(operation->isExecuting());
  EXPECT_FALSE(operation->isFinished());

  std::atomic<bool> continued{false};
  // The callback is held back while the operation runs, and has run by the time the finishing
  // thread is joined.
  operation->whenFinished([&] { continued = true; });
  EXPECT_FALSE(continued);
  std::thread([&] { started.operation->finishWithStatusCode(7); }).join();

  EXPECT_TRUE(continued);
  EXPECT_TRUE(operation->isFinished());
  EXPECT_FALSE(operation->isExecuting());
  EXPECT_EQ(operation->statusCode(), 7);
}

// Each operation still ends as finished, so whoever waits for it is released. Cancelled before its
// start it reports -1, and in the other cases -2. A start on one that had finished with 1 replaces
// that code by -2. A second start while executing finishes it with -2, and the block has run just
// the once, from the first start.
TEST(OperationTest, AnOperationThatCannotRunFinishesAtOnceWithItsOwnCode) {
  struct Case {
    const char* name;
    bool withBlock;
    // Brings the operation into the state under test before the start that is being checked.
    void (*prepare)(TKSDKOperation&);
    std::int64_t expected;
    int blockCalls;
  };
  const Case cases[] = {
      {"cancelled before start", true, [](TKSDKOperation& op) { op.cancel(); }, -1, 0},
      {"no block", false, [](TKSDKOperation&) {}, -2, 0},
      {"already finished", true, [](TKSDKOperation& op) { op.finishWithStatusCode(1); }, -2, 0},
      {"already executing", true, [](TKSDKOperation& op) { op.start(); }, -2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started started;
    auto operation =
        TKSDKOperation::create("op", record(0x100), c.withBlock ? started.block() : TKSDKOperation::ExecutionBlock{});
    c.prepare(*operation);
    operation->start();
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
    EXPECT_EQ(operation->statusCode(), c.expected);
    EXPECT_EQ(started.calls, c.blockCalls);
  }
}

// Cancelling during the run leaves a state in between: no longer executing, but not finished until
// the work reports in. The code is then the one the work gave, not the -1 of a cancelled start.
TEST(OperationTest, CancellingARunningOperationLeavesItToFinish) {
  Started started;
  auto operation = TKSDKOperation::create("op", record(0x80), started.block());
  operation->start();
  operation->cancel();
  EXPECT_TRUE(operation->isCancelled());
  EXPECT_FALSE(operation->isExecuting());
  EXPECT_FALSE(operation->isFinished());
  operation->finishWithStatusCode(1);
  EXPECT_TRUE(operation->isFinished());
  EXPECT_EQ(operation->statusCode(), 1);
}

TEST(OperationTest, CopyHasTheIdAndBlockAFreshStateAndACopyOfTheRecord) {
  Started started;
  auto original = TKSDKOperation::create("1-stamp", record(0x80), started.block());
  original->start();
  original->finishWithStatusCode(2);

  // Taken from an operation that has already finished, so a copied state would show at once; an
  // operation can thus be run again by way of its copy.
  auto copy = original->copy();
  EXPECT_EQ(copy->operationId(), "1-stamp");
  EXPECT_FALSE(copy->isFinished());
  EXPECT_FALSE(copy->isExecuting());
  ASSERT_TRUE(copy->userObject());
  EXPECT_NE(copy->userObject(), original->userObject());
  EXPECT_TRUE(copy->userObject()->isCopy());
  EXPECT_FALSE(original->userObject()->isCopy());
  // The event and its dictionary are both new objects, so adding or replacing a field in the copy
  // does not reach the original.
  EXPECT_NE(copy->userObject()->parameters(), original->userObject()->parameters());

  copy->start();
  // The first call came from the original: both operations share the one block.
  EXPECT_EQ(started.calls, 2);
  EXPECT_EQ(started.operation, copy);
}

TEST(OperationTest, WithoutAnIdItGetsAFreshUUID) {
  // A null record and an empty block are accepted when an operation is made; a missing block
  // matters only at its start.
  auto first = TKSDKOperation::create(std::nullopt, nullptr, {});
  auto second = TKSDKOperation::create(std::nullopt, nullptr, {});
  EXPECT_THAT(first->operationId(),
              MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
  EXPECT_NE(first->operationId(), second->operationId());
  EXPECT_EQ(first->description(), first->operationId());
}

TEST(OperationTest, LogsItsStartAndOnReleaseItsRunningTimeOrThatItNeverFinished) {
  auto clock = std::make_shared<ManualClock>();
  Platform::setClock(clock);
  auto log = RecordingLogClient::install();
  {
    Started started;
    auto finished = TKSDKOperation::create("done-op", record(0x80), started.block());
    finished->start();
    clock->advance(2.5);
    finished->finishWithStatusCode(1);
    // Leaves the local variable as the last owner, so the operation is released at the end of this
    // scope.
    started.operation.reset();
    auto abandoned = TKSDKOperation::create("never-run", record(0x80), started.block());
  }
  EXPECT_THAT(log->textsContaining("[HTTP] Operation start"), ElementsAre("[HTTP] Operation start: `done-op`\n"));
  // Locals are destroyed in reverse order, so never-run is released and logged first. The time for
  // done-op is the 2.5 the clock was advanced between its start and its finish.
  EXPECT_THAT(
      log->textsContaining("[HTTP] Dealloc"),
      ElementsAre("[HTTP] Dealloc. CANCELLED: `never-run`\n", "[HTTP] Dealloc. Time elapsed for: `done-op` - 2.5\n"));
  // Takes the manual clock out again, so that later tests do not run on a clock that stands still.
  Platform::setClock(nullptr);
}

// Work that finishes later on a thread of its own, as a network request does.
class AsyncWork {
 public:
  TKSDKOperation::ExecutionBlock block(std::string name) {
    return [this, name](const std::shared_ptr<TKSDKOperation>& op) {
      {
        std::lock_guard guard(mutex_);
        order_.push_back(name);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      }
      // The thread owns a reference to the operation, which therefore lives until it has been
      // finished.
      threads_.emplace_back([this, op] {
        {
          // Counted down before the finish, because finishing may let the queue start the next
          // operation at once. The other way round, that one could be counted while this one still
          // was, and the maximum would read 2 for a correct queue.
          std::lock_guard guard(mutex_);
          --inFlight_;
        }
        op->finishWithStatusCode(1);
      });
    };
  }
  // Joins without a lock, so it must not run while the queue can still start work; the test waits
  // for the barrier first.
  ~AsyncWork() {
    for (auto& thread : threads_) thread.join();
  }
  std::vector<std::string> order() {
    std::lock_guard guard(mutex_);
    return order_;
  }
  int maxInFlight() {
    std::lock_guard guard(mutex_);
    return maxInFlight_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::vector<std::thread> threads_;  // only touched on the queue
};

TEST(OperationQueueTest, RunsOneOperationAtATimeInOrderThenTheBarrier) {
  auto serial = DispatchQueue::serial("com.trakelle.serial");
  auto queue = TKSDKOperationQueue::create("add-element-with-execution-block", serial);
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> barrierSaw;
  bool barrierRan = false;
  {
    AsyncWork work;
    std::vector<std::shared_ptr<TKSDKOperation>> operations;
    for (const char* name : {"a", "b", "c", "d"}) {
      operations.push_back(TKSDKOperation::create(name, nullptr, work.block(name)));
      queue->addOperation(operations.back());
    }
    // The block uses the test's locals by reference, and the wait below keeps them in place until
    // it has run. It notes the state of each operation at that moment, which shows whether the
    // barrier waited for them to finish or merely to start.
    queue->addBarrierBlock([&] {
      EXPECT_TRUE(serial->isCurrent());
      std::lock_guard guard(mutex);
      for (const auto& op : operations) barrierSaw.push_back(op->isFinished() ? "finished" : "pending");
      barrierRan = true;
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return barrierRan; }));
    // The barrier block holds this mutex as it notifies; once it is released here, the remaining
    // checks need no lock.
    lock.unlock();
    EXPECT_THAT(work.order(), ElementsAre("a", "b", "c", "d"));
    EXPECT_EQ(work.maxInFlight(), 1);
  }
  EXPECT_THAT(barrierSaw, ElementsAre("finished", "finished", "finished", "finished"));
  serial->sync([] {});  // the barrier's own bookkeeping follows it on the queue
  EXPECT_EQ(queue->operationCount(), 0u);
}

}  // namespace
}  // namespace trakelle
