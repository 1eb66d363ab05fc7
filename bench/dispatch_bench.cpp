#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

namespace trakelle {
namespace {

// What a caller pays to hand work to a serial queue; the pool drains it meanwhile.
void BM_AsyncOnSerialQueue(benchmark::State& state) {
  auto queue = DispatchQueue::serial("com.bench.async");
  for (auto _ : state) queue->async([] {});
  queue->sync([] {});
}
BENCHMARK(BM_AsyncOnSerialQueue);

// sync onto an idle queue: taken over on the caller's thread, no other thread involved.
void BM_SyncOnIdleQueue(benchmark::State& state) {
  auto queue = DispatchQueue::serial("com.bench.sync-idle");
  for (auto _ : state) queue->sync([] {});
}
BENCHMARK(BM_SyncOnIdleQueue);

// A full round trip: the queue is busy on a pool thread, which hands it to the waiting caller.
void BM_SyncRoundTripBehindAsync(benchmark::State& state) {
  auto queue = DispatchQueue::serial("com.bench.round-trip");
  for (auto _ : state) {
    queue->async([] {});
    queue->sync([] {});
  }
}
BENCHMARK(BM_SyncRoundTripBehindAsync)->UseRealTime();

// The log hub's shape: one item per client queue as a group, then wait for the group.
void BM_FanOutAndWait(benchmark::State& state) {
  std::vector<std::shared_ptr<DispatchQueue>> clients;
  for (int c = 0; c < state.range(0); ++c) clients.push_back(DispatchQueue::serial("com.bench.client"));
  DispatchGroup group;
  for (auto _ : state) {
    for (const auto& client : clients) client->async(group, [] {});
    group.wait();
  }
}
BENCHMARK(BM_FanOutAndWait)->Arg(1)->Arg(3)->UseRealTime();

}  // namespace
}  // namespace trakelle
