#include "diagnostics/TKSDKLog.h"

#include <algorithm>
#include <atomic>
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
  // The hub's own count of everything but messages put on `queue` (registrations, option
  // changes, flushes): anything that could make a client take messages again. Under
  // batchMutex; each batch remembers the count it was opened under.
  std::uint64_t changes = 0;
  // Set on the queue after a batch when no client would take another plain message and
  // nothing was put on the queue since the batch was opened; cleared before anything
  // that could change that is queued.
  std::atomic<bool> nobodyListens{false};
};

// Only Ordinary and Error messages are ever skipped: "always show" lines and exception
// records go their usual way.
bool isPlain(std::uint64_t flag) { return (flag & ~(TKSDKLogFlag::Ordinary | TKSDKLogFlag::Error)) == 0; }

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

// Returns whether any client would still take a plain message, asked on each client's
// queue right after its messages, behind whatever the hub handed it before.
bool dispatchToClients(const std::shared_ptr<const Batch>& messages) {
  if (messages->empty()) return true;
  bool anyoneListens = false;
  fanOutAndWait([&messages, &anyoneListens](TKSDKLogBaseClient& client) {
    for (const auto& message : *messages) client.logMessage(message);
    if (client.takesPlainMessages()) anyoneListens = true;
  });
  return anyoneListens;
}

void runBatch(const std::shared_ptr<Batch>& batch, std::uint64_t changesWhenOpened) {
  auto& state = hub();
  auto messages = std::make_shared<Batch>();
  {
    std::lock_guard lock(state.batchMutex);
    if (state.openBatch == batch) state.openBatch.reset();
    messages->swap(*batch);
  }
  if (dispatchToClients(messages)) return;
  std::lock_guard lock(state.batchMutex);
  // Whatever was queued since the batch opened has not run yet and may change that.
  if (state.changes == changesWhenOpened) state.nobodyListens.store(true);
}

void enqueueAsynchronously(std::shared_ptr<const TKSDKLogMessage> message) {
  auto& state = hub();
  std::lock_guard lock(state.batchMutex);
  if (!state.openBatch) {
    state.openBatch = std::make_shared<Batch>();
    state.queue->async([batch = state.openBatch, changes = state.changes] { runBatch(batch, changes); });
  }
  state.openBatch->push_back(std::move(message));
}

// Under batchMutex, before anything but messages is put on the queue.
void closeBatchForChange(HubState& state) {
  state.openBatch.reset();
  ++state.changes;
  state.nobodyListens.store(false);
}

// Puts `work` on the logging queue behind every message logged so far.
void enqueueBlock(std::function<void()> work) {
  auto& state = hub();
  std::lock_guard lock(state.batchMutex);
  closeBatchForChange(state);
  state.queue->async(std::move(work));
}

void runBlockAndWait(const std::function<void()>& work) {
  auto& state = hub();
  {
    std::lock_guard lock(state.batchMutex);
    closeBatchForChange(state);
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

bool TKSDKLog::nobodyListens(std::uint64_t flag) {
  return isPlain(flag) && hub().nobodyListens.load(std::memory_order_acquire);
}

void TKSDKLog::logMessage(std::string message, std::uint64_t flag, bool isAsynchronous) {
  if (isAsynchronous && nobodyListens(flag)) return;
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
