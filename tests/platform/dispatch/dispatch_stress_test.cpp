#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

namespace trakelle {
namespace {

// The log hub's shape, one level deeper: a hub queue fans each message out to every client's
// queue as one group and waits for the group; each client fans out to its own sinks the same
// way, and sometimes logs back into the hub asynchronously. Producers log both ways, async
// and sync, from many threads at once.
class FanOut {
 public:
  FanOut(int clients, int sinksPerClient) : hub_(DispatchQueue::serial("com.test.hub")) {
    for (int c = 0; c < clients; ++c) {
      auto client = std::make_shared<Client>();
      client->queue = DispatchQueue::serial("com.test.client." + std::to_string(c));
      for (int s = 0; s < sinksPerClient; ++s) {
        client->sinks.push_back(DispatchQueue::serial("com.test.sink." + std::to_string(c) + "." + std::to_string(s)));
      }
      clients_.push_back(client);
    }
  }

  void log(bool synchronously, bool echo) {
    auto deliver = [this, echo] { deliverOnHub(echo); };
    if (synchronously) {
      hub_->sync(deliver);
    } else {
      hub_->async(deliver);
    }
  }

  void flush() {
    hub_->sync([] {});
  }

  std::atomic<long> sinkWrites{0};
  std::atomic<long> echoes{0};

 private:
  struct Client {
    std::shared_ptr<DispatchQueue> queue;
    std::vector<std::shared_ptr<DispatchQueue>> sinks;
    DispatchGroup group;  // reused for every message, as the hub reuses its own
  };

  void deliverOnHub(bool echo) {
    for (const auto& client : clients_) {
      client->queue->async(hubGroup_, [this, client, echo] {
        for (const auto& sink : client->sinks) sink->async(client->group, [this] { ++sinkWrites; });
        client->group.wait();
        if (echo) hub_->async([this] { ++echoes; });  // a client logging while being logged to
      });
    }
    hubGroup_.wait();
  }

  std::shared_ptr<DispatchQueue> hub_;
  DispatchGroup hubGroup_;  // only used on the hub queue
  std::vector<std::shared_ptr<Client>> clients_;
};

TEST(DispatchStressTest, NestedFanOutAndWaitFromManyThreadsCompletes) {
  constexpr int kClients = 6;
  constexpr int kSinks = 4;
  constexpr int kThreads = 8;
  constexpr int kMessages = 60;
  FanOut fanOut(kClients, kSinks);

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int m = 0; m < kMessages; ++m) fanOut.log(/*synchronously=*/(m + t) % 3 == 0, /*echo=*/m % 2 == 0);
    });
  }
  // Work queued on the global queue joins in, so pool threads are among the producers too.
  DispatchGroup pooled;
  for (int m = 0; m < kMessages; ++m) {
    DispatchQueue::global()->async(pooled, [&, m] { fanOut.log(/*synchronously=*/m % 2 == 0, /*echo=*/true); });
  }
  for (auto& producer : producers) producer.join();
  pooled.wait();
  fanOut.flush();  // the deliveries still queued on the hub...
  fanOut.flush();  // ...and the echoes they queued behind the first flush

  const long messages = kThreads * kMessages + kMessages;
  EXPECT_EQ(fanOut.sinkWrites, messages * kClients * kSinks);
  const long echoing = kThreads * (kMessages / 2) + kMessages;
  EXPECT_EQ(fanOut.echoes, echoing * kClients);
}

TEST(DispatchStressTest, ManyShortLivedQueuesDrainAndGoAway) {
  constexpr int kQueues = 2000;
  DispatchGroup group;
  std::atomic<int> ran{0};
  std::vector<std::weak_ptr<DispatchQueue>> gone;
  for (int q = 0; q < kQueues; ++q) {
    auto queue = DispatchQueue::serial("com.test.short");
    for (int i = 0; i < 5; ++i) queue->async(group, [&] { ++ran; });
    if (q % 3 == 0) queue->sync([] {});
    gone.push_back(queue);
  }
  group.wait();
  EXPECT_EQ(ran, kQueues * 5);
  for (const auto& queue : gone) {
    while (!queue.expired()) std::this_thread::yield();
  }
}

}  // namespace
}  // namespace trakelle
