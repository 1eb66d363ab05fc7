#include "platform/dispatch/DispatchQueue.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/time/Clock.h"
#include "platform/base/Immortal.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/WorkerPool.h"

namespace trakelle {
namespace {

// A busy serial queue gives its pool thread back after this many items, so one queue
// can't hold a thread while other queues wait for one.
constexpr int kDrainBudget = 32;

// The queues the current thread runs on, as a list threaded through the scopes on its stack,
// innermost first. A thread inside a sync onto B from work of A holds both. Kept free of
// heap and destructors: pool threads may still be retiring while the process exits.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const DispatchQueue* queue) : queue_(queue), outer_(innermost_) { innermost_ = this; }
  ~CurrentQueueScope() { innermost_ = outer_; }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

  static const DispatchQueue* innermostQueue() { return innermost_ ? innermost_->queue_ : nullptr; }
  static bool holds(const DispatchQueue* queue) {
    for (const CurrentQueueScope* scope = innermost_; scope; scope = scope->outer_) {
      if (scope->queue_ == queue) return true;
    }
    return false;
  }

 private:
  static thread_local const CurrentQueueScope* innermost_;
  const DispatchQueue* const queue_;
  const CurrentQueueScope* const outer_;
};

thread_local const CurrentQueueScope* CurrentQueueScope::innermost_ = nullptr;

// Waits for one event. Sync callers wait on it for their turn (serial queues) or for their
// work to finish (main queue).
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_one();
  }
  void wait() {
    WorkerPool::BlockingScope blocking;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

const DispatchQueue* innermostQueue() {
  if (const DispatchQueue* queue = CurrentQueueScope::innermostQueue()) return queue;
  if (MainLoop::shared().isMainThread()) return DispatchQueue::main().get();
  return nullptr;
}

}  // namespace

struct DispatchQueue::SyncTicket : Signal {};

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
  return std::make_shared<DispatchQueue>(Passkey(), Kind::serial, std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static Immortal<std::shared_ptr<DispatchQueue>> queue(
      std::make_shared<DispatchQueue>(Passkey(), Kind::main, "com.apple.main-thread"));
  return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  static Immortal<std::shared_ptr<DispatchQueue>> queue(
      std::make_shared<DispatchQueue>(Passkey(), Kind::concurrent, "com.apple.root.default-qos"));
  return *queue;
}

DispatchQueue::DispatchQueue(Passkey, Kind kind, std::string label) : kind_(kind), label_(std::move(label)) {}

DispatchQueue::~DispatchQueue() = default;

void DispatchQueue::async(std::function<void()> work) {
  if (!work) return;
  switch (kind_) {
    case Kind::concurrent:
      WorkerPool::shared().submit([self = shared_from_this(), work = std::move(work)] {
        CurrentQueueScope current(self.get());
        work();
      });
      return;
    case Kind::main:
      // The main queue is immortal: no reference needs to travel with the work.
      MainLoop::shared().post([this, work = std::move(work)] {
        CurrentQueueScope current(this);
        work();
      });
      return;
    case Kind::serial: break;
  }
  if (enqueue(std::move(work))) submitDrain();
}

void DispatchQueue::asyncOrRunHere(std::function<void()> work) { place(std::move(work), false, true); }

void DispatchQueue::asyncAhead(std::function<void()> work) { place(std::move(work), true, false); }

void DispatchQueue::asyncAheadOrRunHere(std::function<void()> work) { place(std::move(work), true, true); }

void DispatchQueue::place(std::function<void()> work, bool ahead, bool runHere) {
  if (!work) return;
  if (kind_ != Kind::serial) {
    async(std::move(work));
    return;
  }
  if (!enqueue(std::move(work), ahead)) {
    // Waiting for a pool thread to wake up would cost more than the work itself: a thread
    // that runs no queue's work at all takes the queue over. One that runs another queue's
    // work does not: the items queued before might wait on that queue.
    if (runHere && innermostQueue() == nullptr && takeOverQueuedDrain()) drain();
    return;
  }
  if (runHere) {
    drain();
  } else {
    submitDrain();
  }
}

bool DispatchQueue::takeOverQueuedDrain() {
  std::lock_guard lock(mutex_);
  return std::exchange(drainQueued_, false);
}

bool DispatchQueue::enqueue(std::function<void()> work, bool ahead) {
  std::lock_guard lock(mutex_);
  if (ahead) {
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(itemsAhead_), Item{std::move(work)});
    ++itemsAhead_;
  } else {
    items_.push_back(Item{std::move(work)});
  }
  if (state_ != State::idle) return false;
  state_ = State::scheduled;
  return true;
}

void DispatchQueue::async(DispatchGroup& group, std::function<void()> work) {
  if (!work) return;
  async(group.enterFor(std::move(work)));
}

void DispatchQueue::asyncAfter(double delaySeconds, std::function<void()> work) {
  if (!work) return;
  if (!(delaySeconds > 0)) {
    async(std::move(work));
    return;
  }
  const std::shared_ptr<Clock> clock = Platform::clock();
  clock->schedule(clock->uptime() + delaySeconds,
                  [self = shared_from_this(), work = std::move(work)]() mutable { self->async(std::move(work)); });
}

void DispatchQueue::sync(const std::function<void()>& work) {
  if (kind_ == Kind::concurrent) {
    CurrentQueueScope current(this);
    work();
    return;
  }
  if (isCurrent()) {
    std::fprintf(stderr,
                 "trakelle: DispatchQueue::sync onto \"%s\" from code running on that queue "
                 "would deadlock\n",
                 label_.c_str());
    std::abort();
  }
  if (kind_ == Kind::main) {
    syncOnMain(work);
  } else {
    syncOnSerial(work);
  }
}

void DispatchQueue::syncOnSerial(const std::function<void()>& work) {
  SyncTicket ticket;
  bool mustWait = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::idle) {
      state_ = State::lent;
    } else {
      items_.push_back(Item{nullptr, &ticket});
      mustWait = true;
    }
  }
  if (mustWait) ticket.wait();  // returns with the queue lent to this thread

  struct LoanEnd {
    DispatchQueue* queue;
    ~LoanEnd() { queue->endLoan(); }
  } loanEnd{this};
  CurrentQueueScope current(this);
  work();
}

void DispatchQueue::syncOnMain(const std::function<void()>& work) {
  Signal done;
  std::exception_ptr failure;
  MainLoop::shared().post([&] {
    try {
      CurrentQueueScope current(this);
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    done.raise();
  });
  done.wait();
  if (failure) std::rethrow_exception(failure);
}

void DispatchQueue::endLoan() {
  SyncTicket* next = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      state_ = State::idle;
      return;
    }
    if (items_.front().ticket) {
      // Another sync caller is next: lend the queue straight on, no pool thread involved.
      next = popFrontLocked().ticket;
    } else {
      state_ = State::scheduled;
    }
  }
  if (next) {
    next->raise();
  } else {
    submitDrain();
  }
}

DispatchQueue::Item DispatchQueue::popFrontLocked() {
  Item item = std::move(items_.front());
  items_.pop_front();
  if (itemsAhead_ > 0) --itemsAhead_;
  return item;
}

void DispatchQueue::submitDrain() {
  {
    std::lock_guard lock(mutex_);
    drainQueued_ = true;
  }
  WorkerPool::shared().submit([self = shared_from_this()] { self->drainIfStillQueued(); });
}

void DispatchQueue::drainIfStillQueued() {
  if (!takeOverQueuedDrain()) return;  // a thread with work for the queue took it over
  drain();
}

void DispatchQueue::drain() {
  CurrentQueueScope current(this);
  for (int ran = 0;; ++ran) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        state_ = State::idle;
        return;
      }
      if (ran == kDrainBudget) break;
      item = popFrontLocked();
      if (item.ticket) state_ = State::lent;
    }
    if (item.ticket) {
      item.ticket->raise();
      return;
    }
    item.work();
  }
  submitDrain();  // still scheduled: continue at the back of the pool's line
}

bool DispatchQueue::isCurrent() const {
  if (CurrentQueueScope::holds(this)) return true;
  return kind_ == Kind::main && MainLoop::shared().isMainThread();
}

std::string DispatchQueue::currentLabel() {
  const DispatchQueue* queue = innermostQueue();
  return queue ? queue->label_ : std::string();
}

std::string DispatchQueue::currentLabelOrThread() {
  if (const DispatchQueue* queue = innermostQueue()) return queue->label_;
  std::string label = "thread " + std::to_string(static_cast<long long>(::gettid()));
  // 16 bytes is the kernel's limit for a thread's name.
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] != '\0') {
    label.append(" (").append(name).append(")");
  }
  return label;
}

void DispatchQueue::setSpecific(const void* key, void* value) {
  std::lock_guard lock(mutex_);
  auto found =
      std::find_if(specifics_.begin(), specifics_.end(), [&](const auto& entry) { return entry.first == key; });
  if (found != specifics_.end()) {
    if (value) {
      found->second = value;
    } else {
      specifics_.erase(found);
    }
  } else if (value) {
    specifics_.emplace_back(key, value);
  }
}

void* DispatchQueue::getSpecific(const void* key) {
  const DispatchQueue* queue = innermostQueue();
  if (!queue) return nullptr;
  std::lock_guard lock(queue->mutex_);
  return queue->specificLocked(key);
}

void* DispatchQueue::specificLocked(const void* key) const {
  for (const auto& [k, value] : specifics_) {
    if (k == key) return value;
  }
  return nullptr;
}

}  // namespace trakelle
