/*
 * Checks the order, eviction, commit and rollback of a request buffer, and the pauses between
 * retries. An added operation makes the buffer call its owner, the Harness, which sorts the
 * waiting list and asks for a flush; the operation's block then runs on the execution queue and is
 * parked until the test gives it a status. That status comes back to the Harness as a flush
 * result, which it answers with commit or rollback, at once or when the test chooses. Calls arrive
 * on several threads, so the Harness records them under one mutex, and tests wait for a number of
 * starts or flushes before they read the lists. The backoff test at the end stands apart and needs
 * no queue.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "request/TKSDKEvent.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKOperation.h"
#include "transport/TKSDKRetryBackoff.h"

namespace trakelle {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Codes = std::vector<std::int64_t>;

constexpr TKSDKEventOptions kEvent = 0x80;
// The launch kinds below all include this bit: 0x500 is 0x400 with 0x100, and 0x1900 is 0x900 with
// 0x1000.
constexpr TKSDKEventOptions kLaunch = 0x100;
constexpr TKSDKEventOptions kSearchAdsLaunch = 0x500;
constexpr TKSDKEventOptions kProcessStartLaunch = 0x900;
constexpr TKSDKEventOptions kFirstLaunch = 0x1900;
constexpr TKSDKEventOptions kSKRules = 0x2000;

// Tests compare ids rather than pointers, because a rolled-back operation returns as another
// object with the same id.
std::vector<std::string> idsOf(const TKSDKBuffer::Elements& elements) {
  std::vector<std::string> ids;
  for (const auto& element : elements) ids.push_back(element->operationId());
  return ids;
}

// Plays the owner of the buffer (ordering and the commit decision the way the facade makes
// them) and the network behind the operations, which the test answers by hand. Everything
// it hears is recorded, with a check that each call arrives on the queue it belongs to.
class Harness : public TKSDKBufferProtocol, public TKSDKDebugBufferProtocol {
 public:
  explicit Harness(std::shared_ptr<DispatchQueue> executionQueue) : executionQueue_(std::move(executionQueue)) {}

  // The facade sorts and flushes after every addition; some tests want a passive owner.
  bool facadeLike = true;
  // Keep the commit/rollback pair instead of answering at once.
  bool deferAnswers = false;
  // Weak, so the harness does not keep the buffer alive. It is needed only where a delegate call
  // does not pass the buffer along.
  std::weak_ptr<TKSDKBuffer> buffer;

  void didFlushWithStatusCodes(Codes codes, std::function<void()> commit, std::function<void()> rollback) override {
    // Answered before it is recorded, so a test that has seen the flush knows the
    // answer is already on its way to the buffer queue.
    if (!deferAnswers) {
      // Only a last code of 2 counts as undelivered. An empty list, 1, -1 and -2 are all
      // committed, so the buffer lets those operations go.
      const bool undelivered = !codes.empty() && codes.back() == 2;
      undelivered ? rollback() : commit();
    }
    // Taken after the answer, so commit and rollback never run with the mutex held; the delegate
    // calls they lead to need it for their own records.
    std::lock_guard guard(mutex_);
    if (!executionQueue_->isCurrent()) ++wrongQueue_;
    // Stored under the same lock as the flush, so a test that has waited for the flush finds its
    // pair in takeDeferred().
    if (deferAnswers) deferred_.push_back({std::move(commit), std::move(rollback)});
    flushes_.push_back(std::move(codes));
    changed_.notify_all();
  }
  void willReorderBuffer(TKSDKBuffer& owner, TKSDKBuffer::Elements& elements) override {
    onBufferQueue(owner);
    if (!facadeLike) return;
    // The sort is stable, so operations of equal rank keep their order of arrival.
    std::stable_sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) {
      return TKSDKBuffer::defaultRank(*a) > TKSDKBuffer::defaultRank(*b);
    });
    owner.setAutoFlush(true);
    // While a request is out this starts nothing new; the buffer remembers the wish and flushes
    // after the commit.
    owner.flush();
  }
  void didRemoveElement(const std::shared_ptr<TKSDKOperation>& element, TKSDKBuffer& owner) override {
    onBufferQueue(owner);
    record(removed_, element->operationId());
  }
  // The debug protocol's overload stays callable beside this one.
  using TKSDKDebugBufferProtocol::didLockElement;
  void didLockElement(const TKSDKOperation& element) override {
    if (auto owner = buffer.lock()) onBufferQueue(*owner);
    record(locked_, element.operationId());
  }
  void didAddElement(const std::shared_ptr<TKSDKOperation>& element) override {
    record(debugAdded_, element->operationId());
  }
  void didRemoveElement(const std::shared_ptr<TKSDKOperation>& element) override {
    record(debugRemoved_, element->operationId());
  }

  // The network side.
  std::shared_ptr<TKSDKOperation> operation(std::string id, TKSDKEventOptions options) {
    auto event = std::make_shared<TKSDKEvent>(TKSDKEvent::singleEventWithOptions(options));
    // The block holds a plain pointer to the harness, so the harness has to outlive every start.
    // The block returns without finishing the operation, which therefore counts as running until
    // finishRunning().
    return TKSDKOperation::create(std::move(id), std::move(event), [this](const std::shared_ptr<TKSDKOperation>& op) {
      std::lock_guard guard(mutex_);
      if (!executionQueue_->isCurrent()) ++wrongQueue_;
      running_.push_back(op);
      started_.push_back(op->operationId());
      // The high-water mark of started but unanswered requests; it stays at 1 as long as the
      // buffer sends one at a time.
      maxRunning_ = std::max(maxRunning_, running_.size());
      changed_.notify_all();
    });
  }
  // Answers the running request (from this, the test's thread).
  void finishRunning(std::int64_t status) {
    std::shared_ptr<TKSDKOperation> op;
    {
      std::unique_lock lock(mutex_);
      // A failed assertion leaves only this helper; the test itself goes on.
      ASSERT_TRUE(changed_.wait_for(lock, kPatience, [&] { return !running_.empty(); })) << "nothing is running";
      op = running_.front();
      // Removed before it is finished: finishing lets the next operation start, and with both in
      // the list maxRunning_ would read 2.
      running_.erase(running_.begin());
    }
    // Outside the lock, since finishing leads to calls that take the mutex again.
    op->finishWithStatusCode(status);
  }
  void waitForStarts(std::size_t count) {
    // The count is the total since the harness was made, not the number of new starts.
    waitUntil([&] { return started_.size() >= count; });
  }
  void waitForFlushes(std::size_t count) {
    waitUntil([&] { return flushes_.size() >= count; });
  }

  std::vector<std::string> started() { return read(started_); }
  std::vector<std::string> removed() { return read(removed_); }
  std::vector<std::string> locked() { return read(locked_); }
  std::vector<std::string> debugAdded() { return read(debugAdded_); }
  std::vector<std::string> debugRemoved() { return read(debugRemoved_); }
  std::vector<Codes> flushes() { return read(flushes_); }
  std::pair<std::function<void()>, std::function<void()>> takeDeferred() {
    std::lock_guard guard(mutex_);
    // Oldest first. The list must not be empty, so wait for the flush before calling this.
    auto answer = deferred_.front();
    deferred_.erase(deferred_.begin());
    return answer;
  }
  int wrongQueue() { return read(wrongQueue_); }
  std::size_t maxRunning() { return read(maxRunning_); }

 private:
  // An upper bound that is used up only when a test is about to fail.
  static constexpr auto kPatience = std::chrono::seconds(30);

  void onBufferQueue(TKSDKBuffer& owner) {
    if (owner.bufferQueue()->isCurrent()) return;
    std::lock_guard guard(mutex_);
    ++wrongQueue_;
  }
  void record(std::vector<std::string>& list, std::string id) {
    std::lock_guard guard(mutex_);
    list.push_back(std::move(id));
    changed_.notify_all();
  }
  template <class T>
  T read(const T& field) {
    // Returns a copy made under the lock, so a test can compare it while other threads keep
    // recording.
    std::lock_guard guard(mutex_);
    return field;
  }
  void waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it has to read the fields directly; started() or
    // flushes() would lock it a second time.
    ASSERT_TRUE(changed_.wait_for(lock, kPatience, done));
  }

  const std::shared_ptr<DispatchQueue> executionQueue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<TKSDKOperation>> running_;
  std::vector<std::string> started_, removed_, locked_, debugAdded_, debugRemoved_;
  std::vector<Codes> flushes_;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> deferred_;
  std::size_t maxRunning_ = 0;
  int wrongQueue_ = 0;
};

class BufferTest : public ::testing::Test {
 protected:
  // Calls on the wrong queue are only counted when they happen, often on another thread; this
  // turns the count into a failure.
  void TearDown() override { EXPECT_EQ(harness_->wrongQueue(), 0) << "a delegate call on the wrong queue"; }

  std::shared_ptr<TKSDKBuffer> makeBuffer(std::int64_t size) {
    auto buffer = TKSDKBuffer::bufferWithExecutionBlockQueue(serial_, size);
    buffer->setDelegate(harness_);
    buffer->setDebugDelegate(harness_);
    // Set before anything is added, so that the first lock call can already check its queue. A
    // test that replaces harness_ must do so before making its buffer.
    harness_->buffer = buffer;
    return buffer;
  }
  void add(TKSDKBuffer& buffer, const std::string& id, TKSDKEventOptions options) {
    buffer.addElement(harness_->operation(id, options));
  }
  // Reads on the buffer queue, after everything already posted to it.
  template <class F>
  auto onBufferQueue(TKSDKBuffer& buffer, F read) {
    decltype(read()) result{};
    // sync returns after the block has run, so capturing locals by reference is fine. Must not be
    // called from the buffer queue itself, which would wait for itself.
    buffer.bufferQueue()->sync([&] { result = read(); });
    return result;
  }
  // Lets every answer already given reach the lists.
  void settle(TKSDKBuffer& buffer) {
    buffer.bufferQueue()->sync([] {});
  }
  std::vector<std::string> pending(TKSDKBuffer& buffer) {
    return onBufferQueue(buffer, [&] { return idsOf(buffer.currentElements()); });
  }
  std::vector<std::string> locked(TKSDKBuffer& buffer) {
    return onBufferQueue(buffer, [&] { return idsOf(buffer.lockedElements()); });
  }

  // Declared before harness_, whose initializer uses it; members are initialized in this order.
  std::shared_ptr<DispatchQueue> serial_ = DispatchQueue::serial("com.trakelle.serial");
  std::shared_ptr<Harness> harness_ = std::make_shared<Harness>(serial_);
};

TEST_F(BufferTest, SendsOneRequestAtATimeMostImportantFirstAndForgetsWhatWasAnswered) {
  auto buffer = makeBuffer(40);
  // Alone in the buffer, so it goes out first although nothing ranks below it.
  add(*buffer, "event-0", kEvent);
  harness_->waitForStarts(1);
  // While the first request is out, the rest queue up in any order...
  add(*buffer, "event-1", kEvent);
  add(*buffer, "first-launch", kFirstLaunch);
  add(*buffer, "launch", kLaunch);
  add(*buffer, "sk-rules", kSKRules);
  add(*buffer, "search-ads", kSearchAdsLaunch);
  add(*buffer, "event-2", kEvent);
  // An ordinary launch ranks no higher than an event: event-1, launch and event-2 stay in the
  // order they were added.
  EXPECT_THAT(pending(*buffer), ElementsAre("sk-rules", "first-launch", "search-ads", "event-1", "launch", "event-2"));
  EXPECT_TRUE(onBufferQueue(*buffer, [&] { return buffer->doFlushWhenCompleted(); }));

  // ...and go out by importance as each answer comes back.
  for (std::size_t n = 1; n <= 7; ++n) {
    harness_->finishRunning(1);
    // Each answer frees the way for one more start: the first answer, to event-0, brings start 2,
    // sk-rules. After the seventh nothing is left to wait for.
    if (n < 7) harness_->waitForStarts(n + 1);
  }
  harness_->waitForFlushes(7);
  EXPECT_THAT(harness_->started(),
              ElementsAre("event-0", "sk-rules", "first-launch", "search-ads", "event-1", "launch", "event-2"));
  EXPECT_EQ(harness_->maxRunning(), 1u);
  EXPECT_THAT(harness_->locked(), ElementsAreArray(harness_->started()));
  // Seven flushes of one code each, not one flush of seven.
  EXPECT_THAT(harness_->flushes(), ElementsAreArray(std::vector<Codes>(7, Codes{1})));
  // This read passes through the buffer queue behind the last commit, so the removals compared
  // next have been recorded by then.
  EXPECT_THAT(pending(*buffer), IsEmpty());
  EXPECT_THAT(harness_->removed(), ElementsAreArray(harness_->started()));
  EXPECT_THAT(harness_->debugRemoved(), ElementsAreArray(harness_->started()));
}

// The size limits the waiting operations only. With size 3, three wait beside the one in flight
// and nothing is dropped; the newcomer makes a fourth, and one of those already waiting goes. The
// newcomer itself is not a candidate: in the third case search-ads is evicted although the new
// event ranks lower.
TEST_F(BufferTest, AFullBufferEvictsTheOldestOfTheLeastImportantAndSaysSo) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::vector<std::pair<std::string, TKSDKEventOptions>> waiting;  // in arrival order
    std::vector<std::string> evicted;
  };
  std::vector<std::pair<std::string, TKSDKEventOptions>> fortyEvents;
  for (int i = 0; i < 40; ++i) fortyEvents.emplace_back("event-" + std::to_string(i), kEvent);
  const Case cases[] = {
      // After the sort the first launch is at the head: it must not be the one to go.
      {"ordinary event before a first launch",
       3,
       {{"event-a", kEvent}, {"first-launch", kFirstLaunch}, {"event-b", kEvent}},
       {"event-a"}},
      {"ordinary launch before special launches",
       3,
       {{"process-start", kProcessStartLaunch}, {"search-ads", kSearchAdsLaunch}, {"launch", kLaunch}},
       {"launch"}},
      {"least important among special kinds",
       2,
       {{"sk-rules", kSKRules}, {"search-ads", kSearchAdsLaunch}},
       {"search-ads"}},
      {"nothing delivered: the oldest of equals", 40, fortyEvents, {"event-0"}},
      {"size 0 never drops", 0, fortyEvents, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case starts the lists and totals from zero.
    harness_ = std::make_shared<Harness>(serial_);
    auto buffer = makeBuffer(c.size);
    // One request is out and never answered, so everything else waits.
    add(*buffer, "in-flight", kEvent);
    harness_->waitForStarts(1);
    for (const auto& [id, options] : c.waiting) add(*buffer, id, options);
    std::vector<std::string> before = pending(*buffer);
    ASSERT_EQ(before.size(), c.waiting.size());
    EXPECT_THAT(harness_->removed(), IsEmpty());

    add(*buffer, "newcomer", kEvent);
    // Read before removed(), because it waits on the buffer queue until the addition and its
    // eviction are done.
    const auto after = pending(*buffer);
    EXPECT_THAT(harness_->removed(), ElementsAreArray(c.evicted));
    EXPECT_THAT(harness_->debugRemoved(), ElementsAreArray(c.evicted));
    for (const auto& id : c.evicted) std::erase(before, id);
    before.push_back("newcomer");
    // Compared without order, since the owner has sorted the list again.
    EXPECT_THAT(after, ::testing::UnorderedElementsAreArray(before));
    harness_->finishRunning(1);
    harness_->waitForFlushes(1);
    // The next one starts; the buffer goes away with it still out.
    harness_->waitForStarts(2);
  }
}

TEST_F(BufferTest, AnUndeliveredRequestGoesBackToTheHeadAsACopyAndWaitsForTheNextAddition) {
  auto buffer = makeBuffer(40);
  add(*buffer, "launch", kLaunch);
  harness_->waitForStarts(1);
  // Kept to show later that the operation at the head is another object.
  const auto original = onBufferQueue(*buffer, [&] { return buffer->lockedElements().front(); });
  harness_->finishRunning(2);
  harness_->waitForFlushes(1);

  const auto head = onBufferQueue(*buffer, [&] { return buffer->currentElements().front(); });
  EXPECT_THAT(pending(*buffer), ElementsAre("launch"));
  EXPECT_THAT(locked(*buffer), IsEmpty());
  EXPECT_NE(head, original);
  // The original has finished with its status; what waits at the head is an unfinished copy that
  // can run again.
  EXPECT_TRUE(head->userObject()->isCopy());
  EXPECT_FALSE(head->isFinished());
  EXPECT_THAT(harness_->removed(), IsEmpty()) << "a rolled-back request is not gone";
  // The copy put back is reported as an addition too, hence the same id twice.
  EXPECT_THAT(harness_->debugAdded(), ElementsAre("launch", "launch"));
  // A rollback starts nothing on its own.
  serial_->sync([] {});
  // Had the rollback posted a start to the serial queue, it would have run before the sync above
  // returned.
  EXPECT_THAT(harness_->started(), ElementsAre("launch"));

  // Launch and event rank equally, so the returned launch keeps its place ahead and is start 2,
  // with event as start 3.
  add(*buffer, "event", kEvent);
  harness_->waitForStarts(2);
  harness_->finishRunning(1);
  harness_->waitForStarts(3);
  harness_->finishRunning(1);
  harness_->waitForFlushes(3);
  // The flush is recorded while its commit may still be on its way; this lets the last removal
  // arrive before the lists are read.
  settle(*buffer);
  EXPECT_THAT(harness_->started(), ElementsAre("launch", "launch", "event"));
  EXPECT_THAT(harness_->flushes(), ElementsAre(Codes{2}, Codes{1}, Codes{1}));
  EXPECT_THAT(harness_->removed(), ElementsAre("launch", "event"));
}

TEST_F(BufferTest, AFlushAskedForDuringAFlushRunsAfterTheCommit) {
  struct Case {
    const char* name;
    bool autoFlush;
    bool explicitFlush;
    bool secondRuns;
  };
  for (const auto& c : {Case{"auto flush", true, false, true}, Case{"explicit flush", false, true, true},
                        Case{"neither", false, false, false}}) {
    SCOPED_TRACE(c.name);
    harness_ = std::make_shared<Harness>(serial_);
    // A facade-like owner would switch auto flush on and flush by itself, and the three cases
    // would all behave alike.
    harness_->facadeLike = false;
    auto buffer = makeBuffer(40);
    add(*buffer, "first", kEvent);
    harness_->waitForStarts(1);
    // Changed only once the first request is out, because that start relies on the buffer's
    // initial auto flush.
    buffer->setAutoFlush(c.autoFlush);
    add(*buffer, "second", kEvent);
    if (c.explicitFlush) buffer->flush();
    EXPECT_EQ(onBufferQueue(*buffer, [&] { return buffer->doFlushWhenCompleted(); }), c.secondRuns);

    harness_->finishRunning(1);
    harness_->waitForFlushes(1);
    if (c.secondRuns) {
      harness_->waitForStarts(2);
      harness_->finishRunning(1);
      harness_->waitForFlushes(2);
    }
    // In the last case nobody asked for another flush, so the second operation is still waiting
    // after the first is committed.
    EXPECT_EQ(pending(*buffer).empty(), c.secondRuns);
    // The remembered wish is used up by the flush it caused, and does not repeat.
    EXPECT_FALSE(onBufferQueue(*buffer, [&] { return buffer->doFlushWhenCompleted(); }));
  }
}

TEST_F(BufferTest, TheOwnerHearsTheCodesOfOperationsThatCouldNotRunAndOfAnEmptyFlush) {
  auto buffer = makeBuffer(40);
  // An empty buffer still reports a flush, with no codes; without that the owner would never hear
  // back.
  buffer->flush();
  harness_->waitForFlushes(1);

  add(*buffer, "held", kEvent);
  harness_->waitForStarts(1);
  auto cancelled = harness_->operation("cancelled", kEvent);
  buffer->addElement(cancelled);
  buffer->addElement(TKSDKOperation::create("no-block", nullptr, {}));
  // Cancelled while it waits behind the held request, so its block is never called.
  cancelled->cancel();
  harness_->finishRunning(1);
  // Four flushes from one answer: the empty one, then held, and then the two that end without
  // running.
  harness_->waitForFlushes(4);
  settle(*buffer);

  // -1 is the cancelled operation and -2 the one without a block. Neither is 2, so both are
  // committed and removed instead of going back to wait forever.
  EXPECT_THAT(harness_->flushes(), ElementsAre(Codes{}, Codes{1}, Codes{-1}, Codes{-2}));
  EXPECT_THAT(harness_->started(), ElementsAre("held"));
  EXPECT_THAT(harness_->removed(), ElementsAre("held", "cancelled", "no-block"));
}

TEST_F(BufferTest, AnAnswerThatArrivesLateSettlesOnlyItsOwnFlush) {
  auto buffer = makeBuffer(40);
  harness_->deferAnswers = true;
  // An empty flush whose answer is held back while a real flush begins.
  buffer->flush();
  harness_->waitForFlushes(1);
  auto [emptyCommit, emptyRollback] = harness_->takeDeferred();
  add(*buffer, "launch", kLaunch);
  harness_->waitForStarts(1);

  // The late commit belongs to the empty flush. Settling whatever is locked at the moment would
  // drop the launch while its request is still out.
  emptyCommit();
  EXPECT_THAT(locked(*buffer), ElementsAre("launch"));
  EXPECT_THAT(harness_->removed(), IsEmpty()) << "the running request was reported delivered";

  harness_->finishRunning(2);
  harness_->waitForFlushes(2);
  auto [commit, rollback] = harness_->takeDeferred();
  rollback();
  commit();  // too late: the first answer counts
  // The rollback put the launch back, and the commit after it neither removed the launch nor
  // reported it gone.
  EXPECT_THAT(pending(*buffer), ElementsAre("launch"));
  EXPECT_THAT(locked(*buffer), IsEmpty());
  EXPECT_THAT(harness_->removed(), IsEmpty());
}

// The pause after failures in a row: none for the first, then doubling from about a second
// to a minute, jitter within a fifth either way, never past the minute; an answer starts
// over.
TEST(RetryBackoff, GrowsFromASecondToAMinuteAndStartsOverAfterAnAnswer) {
  struct Case {
    std::uint32_t failures;
    double random;
    double delay;
  };
  // The base doubles from 1 second at the second failure: 2 to the power of 5, or 32, at the
  // seventh. At the eighth, 64 is cut to 60 before the jitter, so random 0 gives 60 * 0.8 = 48 and
  // not 51.2; the result is cut again, so upward jitter stays at 60. A thousand failures must not
  // overflow the doubling.
  for (const Case& c : {Case{2, 0.5, 1}, Case{2, 0, 0.8}, Case{2, 0.999999, 1.2}, Case{3, 0.5, 2}, Case{7, 0.5, 32},
                        Case{8, 0.5, 60}, Case{8, 0.999999, 60}, Case{8, 0, 48}, Case{1000, 0.5, 60}}) {
    EXPECT_NEAR(TKSDKRetryBackoff::delayFor(c.failures, c.random), c.delay, 1e-4) << c.failures << " " << c.random;
  }
  TKSDKRetryBackoff backoff;
  // Each call counts one failure itself; the first yields no pause, so the loop below sees
  // failures two to four.
  EXPECT_FALSE(backoff.nextDelay());
  for (double step : {1.0, 2.0, 4.0}) {
    const auto delay = backoff.nextDelay();
    ASSERT_TRUE(delay);
    // The jitter is random here, so only its range of a fifth either way can be checked.
    EXPECT_GE(*delay, step * 0.8);
    EXPECT_LE(*delay, step * 1.2);
  }
  backoff.reset();
  EXPECT_FALSE(backoff.nextDelay());
  // One, not five: the reset cleared the count, and the call just above added the first new
  // failure.
  EXPECT_EQ(backoff.failuresInARow(), 1u);
}

}  // namespace
}  // namespace trakelle
