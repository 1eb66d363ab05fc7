#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "privacy/TKSDKiAdClient.h"
#include "support/RecordingLogClient.h"
#include "tracking_test_support.h"

namespace trakelle {
namespace {

// A client on the facade's kind of serial queue, and the answers its identifier requests got,
// with the queue each ran on.
class AttWaitTest : public ::testing::Test {
 protected:
  struct Delivery {
    int request;
    TKSDKIdentifierAnswer answer;
    bool queued;
    bool onQueue;
  };

  void SetUp() override {
    client_->setQueue(queue_);
    client_->setDelegate(store_);
    client_->setDataSource(store_);
  }

  void settle() {
    queue_->sync([] {});
  }

  // The wait starts on the queue and its first poll is queued from there: two rounds.
  void startWaiting(double timeoutInterval) {
    client_->addAdvertisingIdentifierObserverWithTimeoutInterval(timeoutInterval);
    settle();
    settle();
  }

  void advance(double seconds) {
    phone_.clock().advance(seconds);
    settle();
  }

  // Asks for the identifier on the serial queue, as the facade's pipeline does.
  void request(int number) {
    queue_->sync([this, number] {
      client_->requestIDWithCompletionHandler([this, number](const TKSDKIdentifierAnswer& answer, bool queued) {
        std::lock_guard lock(mutex_);
        deliveries_.push_back({number, answer, queued, queue_->isCurrent()});
      });
    });
  }

  std::vector<Delivery> deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

  // Number of status reads so far: each poll reads (and reports) the status once.
  std::size_t statusReads() const { return store_->reports().size(); }

  ScopedPhone phone_{"17.5"};
  RecordingLogClient::Installation log_ = RecordingLogClient::install();
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("com.trakelle.serial");
  std::shared_ptr<StatusStore> store_ = std::make_shared<StatusStore>();
  std::shared_ptr<TKSDKiAdClient> client_ = TKSDKiAdClient::make();
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

TEST_F(AttWaitTest, HeldRequestsGoOutAtThePollAfterTheDecision) {
  phone_.authorization().setTrackingAuthorizationStatusAfter(5.2, TrackingAuthorization::kAuthorized);
  startWaiting(60);
  EXPECT_TRUE(client_->timerIsValid());
  EXPECT_EQ(log_->textsContaining("[ATT.1] waitForATTUserAuthorizationWithTimeoutInterval: 60").size(), 1u);

  request(1);
  request(2);
  advance(5.0);
  EXPECT_TRUE(deliveries().empty());

  // The user decides at 5.2 s; nothing moves until the poll at 5.5 s reads the decision.
  advance(0.2);
  EXPECT_EQ(phone_.authorization().trackingAuthorizationStatus(), TrackingAuthorization::kAuthorized);
  EXPECT_TRUE(deliveries().empty());
  advance(0.3);

  const auto released = deliveries();
  ASSERT_EQ(released.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(released[i].request, i + 1);  // in the order they were held
    EXPECT_TRUE(released[i].queued);
    EXPECT_TRUE(released[i].onQueue);
    EXPECT_EQ(released[i].answer, (TKSDKIdentifierAnswer{true, kDeviceIdentifier, "dlopen", 3}));
  }
  EXPECT_TRUE(log_->textsContaining("[ATT.2]").empty());

  // Decided: later requests are answered at once, though the timer polls on until the time-out.
  request(3);
  ASSERT_EQ(deliveries().size(), 3u);
  EXPECT_FALSE(deliveries()[2].queued);
  EXPECT_TRUE(client_->timerIsValid());
  advance(54.5);
  EXPECT_FALSE(client_->timerIsValid());
  EXPECT_EQ(deliveries().size(), 3u);
}

TEST_F(AttWaitTest, TimeOutReleasesHeldRequestsUndecided) {
  startWaiting(10);
  request(1);
  request(2);
  advance(9.9);
  EXPECT_TRUE(deliveries().empty());
  EXPECT_TRUE(client_->timerIsValid());

  advance(0.1);
  EXPECT_FALSE(client_->timerIsValid());
  const auto released = deliveries();
  ASSERT_EQ(released.size(), 2u);
  for (const auto& delivery : released) {
    EXPECT_TRUE(delivery.queued);
    EXPECT_TRUE(delivery.onQueue);
    EXPECT_EQ(delivery.answer, (TKSDKIdentifierAnswer{false, "", "NotDetermined", 0}));
  }
  EXPECT_EQ(log_->textsContaining("[ATT.2] ATT timer expired. Preparing queued events: 2").size(), 1u);

  // After the wait, an undecided user never gives an identifier, and nothing is held.
  request(3);
  ASSERT_EQ(deliveries().size(), 3u);
  EXPECT_FALSE(deliveries()[2].queued);
  EXPECT_EQ(deliveries()[2].answer.outcome, "NotDetermined");
}

TEST_F(AttWaitTest, PollsAtOnceThenEveryHalfSecond) {
  startWaiting(3);
  EXPECT_EQ(statusReads(), 1u);
  advance(0.49);
  EXPECT_EQ(statusReads(), 1u);
  advance(0.01);
  EXPECT_EQ(statusReads(), 2u);
  advance(1.0);
  EXPECT_EQ(statusReads(), 4u);
  // The time-out at 3 s reads once more and the timer stops.
  advance(1.5);
  const std::size_t atTimeout = statusReads();
  EXPECT_FALSE(client_->timerIsValid());
  advance(5);
  EXPECT_EQ(statusReads(), atTimeout);
}

TEST_F(AttWaitTest, ALaterWaitIsNotCutShortByAnEarlierTimeOut) {
  client_->addAdvertisingIdentifierObserverWithTimeoutInterval(10);
  startWaiting(60);
  request(1);
  advance(10);
  EXPECT_TRUE(client_->timerIsValid());
  EXPECT_TRUE(deliveries().empty());
  advance(50);
  EXPECT_FALSE(client_->timerIsValid());
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].answer.outcome, "NotDetermined");
}

TEST_F(AttWaitTest, NoWaitBeforeIOS14) {
  ScopedPhone older("13.7");
  startWaiting(60);
  EXPECT_FALSE(client_->timerIsValid());
  request(1);
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_FALSE(deliveries()[0].queued);
  EXPECT_EQ(deliveries()[0].answer.status, -1);
  EXPECT_EQ(deliveries()[0].answer.identifier, kDeviceIdentifier);
  EXPECT_TRUE(log_->textsContaining("[ATT.1]").empty());
}

TEST_F(AttWaitTest, TimeOutThatIsNotANumberStartsNoWait) {
  startWaiting(std::nan(""));
  EXPECT_FALSE(client_->timerIsValid());
  EXPECT_EQ(phone_.clock().pendingCount(), 0u);
  request(1);
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_FALSE(deliveries()[0].queued);
}

TEST_F(AttWaitTest, ClientGoneWhileWaitingStopsPolling) {
  startWaiting(10);
  const std::size_t reads = statusReads();
  client_.reset();
  advance(20);
  EXPECT_EQ(statusReads(), reads);
}

}  // namespace
}  // namespace trakelle
