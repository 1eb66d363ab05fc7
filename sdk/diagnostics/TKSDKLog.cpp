#include "diagnostics/TKSDKLog.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "diagnostics/TKSDKException.h"
#include "diagnostics/TKSDKLogBaseClient.h"
#include "platform/base/Assert.h"
#include "platform/dispatch/DispatchQueue.h"

namespace trakelle {

namespace {

using Batch = std::vector<std::shared_ptr<const TKSDKLogMessage>>;

// Created on first use and never destroyed: messages may still be logged while the
// process exits.
struct HubState {
  std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("com.trakelle.logs");
  // Only touched on `queue`.
  std::vector<std::shared_ptr<TKSDKLogBaseClient>> clients;

  // Asynchronous messages gather in the open batch, which one block on `queue` hands to
  // the clients. A caller then only appends to a vector, and the clients' queues are
  // woken once per batch instead of once per message. Anything else put on `queue`
  // closes the open batch first, so messages never overtake a registration change or
  // a flush.
  std::mutex batchMutex;
  std::shared_ptr<Batch> openBatch;
};

HubState& hub() {
  static auto* state = new HubState();
  return *state;
}

void requireLoggingQueue() {
  TKSDK_ASSERT(hub().queue->isCurrent(), "This method should only be run on the logging queue");
}

// Every client sees the messages on its own queue, one client after the other; the hub
// goes on only when all of them are done, which keeps each client's order intact. A sync
// onto an idle queue runs on this thread: a client that is not busy costs no wake-up of
// another thread, where handing each client its batch to run in parallel cost one per
// client and batch.
template <class Work>
void fanOutAndWait(Work work) {
  requireLoggingQueue();
  for (const auto& client : hub().clients) {
    client->loggerQueue()->sync([&] { work(*client); });
  }
}

void dispatchToClients(const std::shared_ptr<const Batch>& messages) {
  if (messages->empty()) return;
  fanOutAndWait([messages](TKSDKLogBaseClient& client) {
    for (const auto& message : *messages) client.logMessage(message);
  });
}

void runBatch(const std::shared_ptr<Batch>& batch) {
  auto& state = hub();
  auto messages = std::make_shared<Batch>();
  {
    std::lock_guard lock(state.batchMutex);
    if (state.openBatch == batch) state.openBatch.reset();
    messages->swap(*batch);
  }
  dispatchToClients(messages);
}

void enqueueAsynchronously(std::shared_ptr<const TKSDKLogMessage> message) {
  auto& state = hub();
  std::lock_guard lock(state.batchMutex);
  if (!state.openBatch) {
    state.openBatch = std::make_shared<Batch>();
    state.queue->async([batch = state.openBatch] { runBatch(batch); });
  }
  state.openBatch->push_back(std::move(message));
}

// Puts `work` on the logging queue behind every message logged so far.
void enqueueBlock(std::function<void()> work) {
  auto& state = hub();
  std::lock_guard lock(state.batchMutex);
  state.openBatch.reset();
  state.queue->async(std::move(work));
}

void runBlockAndWait(const std::function<void()>& work) {
  auto& state = hub();
  {
    std::lock_guard lock(state.batchMutex);
    state.openBatch.reset();
  }
  state.queue->sync(work);
}

}  // namespace

TKSDKLog& TKSDKLog::sharedInstance() {
  static auto* instance = new TKSDKLog();
  return *instance;
}

std::shared_ptr<DispatchQueue> TKSDKLog::loggingQueue() { return hub().queue; }

void TKSDKLog::addClient(std::shared_ptr<TKSDKLogBaseClient> client) {
  if (!client) return;
  enqueueBlock([client = std::move(client)] {
    requireLoggingQueue();
    auto& clients = hub().clients;
    if (std::find(clients.begin(), clients.end(), client) == clients.end()) clients.push_back(client);
  });
}

void TKSDKLog::removeClient(std::shared_ptr<TKSDKLogBaseClient> client) {
  if (!client) return;
  enqueueBlock([client = std::move(client)] {
    requireLoggingQueue();
    auto& clients = hub().clients;
    clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
  });
}

void TKSDKLog::logMessage(std::string message, std::uint64_t flag, bool isAsynchronous) {
  log(std::make_shared<TKSDKLogMessage>(std::move(message), flag), isAsynchronous);
}

void TKSDKLog::logException(std::string label, std::string errorDescription) {
  log(std::make_shared<TKSDKException>(std::move(label), std::move(errorDescription)), false);
}

void TKSDKLog::log(std::shared_ptr<const TKSDKLogMessage> message, bool asynchronously) {
  if (!message) return;
  auto& state = hub();
  // From the hub's own queue or a client's queue a synchronous wait would wait on
  // itself; the serial queue still keeps the record in order behind what is running.
  const bool mustNotWait = state.queue->isCurrent() || TKSDKLogBaseClient::isOnAnyClientQueue();
  if (asynchronously || mustNotWait) {
    enqueueAsynchronously(std::move(message));
    return;
  }
  auto single = std::make_shared<const Batch>(Batch{std::move(message)});
  runBlockAndWait([&] { dispatchToClients(single); });
}

void TKSDKLog::enqueueBehindMessages(std::function<void()> work) { enqueueBlock(std::move(work)); }

void TKSDKLog::flush() {
  auto& state = hub();
  if (state.queue->isCurrent()) {
    TKSDK_ASSERT(false, "This method shouldn't be run on the logging queue");
    return;
  }
  auto flushAll = [] { fanOutAndWait([](TKSDKLogBaseClient& client) { client.flush(); }); };
  if (TKSDKLogBaseClient::isOnAnyClientQueue()) {
    // A client never waits on the hub: its own queue is one the flush would wait for.
    enqueueBlock(flushAll);
    return;
  }
  runBlockAndWait(flushAll);
}

}  // namespace trakelle
