#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace trakelle {

class DispatchGroup;

// A labelled queue of work, as the platform's dispatch library has them: serial queues that
// run one item at a time in FIFO order, the main queue (run only by the thread pumping it:
// Application::run or Application::drainMain) and the global concurrent queue. Queues are
// light: they borrow threads from one shared pool while they have work and hold none
// otherwise. A queue keeps itself alive while it has work, so dropping the last reference
// with work pending is safe: the work still runs.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  enum class Kind { serial, main, concurrent };

  static std::shared_ptr<DispatchQueue> serial(std::string label);
  static std::shared_ptr<DispatchQueue> main();
  static std::shared_ptr<DispatchQueue> global();

  DispatchQueue(Passkey, Kind kind, std::string label);
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;
  ~DispatchQueue();

  const std::string& label() const { return label_; }

  void async(std::function<void()> work);
  void async(DispatchGroup& group, std::function<void()> work);
  // As async(); but when a serial queue is idle, the calling thread runs it now (this work
  // and whatever is queued behind it, as a pool thread would) instead of waking a pool
  // thread for it. For a thread that has finished its own job and is free to run anything
  // the queue holds. A thread that runs no queue's work at all also takes over a queue
  // whose pool thread has not started yet. The main and global queues take the work as
  // async() does.
  void asyncOrRunHere(std::function<void()> work);
  // As async(); but on a serial queue the work goes ahead of the work already waiting,
  // behind only other work sent ahead (in the order sent). For a short step that something
  // outside waits on, such as the next request to go out, queued behind long work.
  void asyncAhead(std::function<void()> work);
  // asyncAhead() with asyncOrRunHere()'s hand-over: ahead of the waiting work, and run by
  // the calling thread when the queue is idle.
  void asyncAheadOrRunHere(std::function<void()> work);
  // The four above by their two choices, for a caller that makes them at run time: async()
  // is place(work, false, false), asyncAheadOrRunHere() is place(work, true, true).
  void place(std::function<void()> work, bool ahead, bool runHere);
  // Runs `work` once every item queued before it has run, with the queue held for it. On a
  // serial queue it runs on the caller's thread (the queue is handed to the waiting caller,
  // not run by a pool thread); on the main queue it runs on the main thread, as the
  // platform does; on the global queue it runs at once on the caller's thread. Calling it
  // on a serial queue or the main queue from code that runs on that queue would deadlock:
  // the process aborts with a message instead.
  void sync(const std::function<void()>& work);
  // The deadline is read from Platform::clock() now; a delay of zero or less is async().
  void asyncAfter(double delaySeconds, std::function<void()> work);

  // True when the caller runs on this queue: inside its work, inside a sync onto it (also
  // when that sync is nested in work of another queue), and, for the main queue, anywhere
  // on the main thread.
  bool isCurrent() const;
  // Label of the innermost queue the caller runs on; "" when none. On the main thread
  // outside any work, the main queue's.
  static std::string currentLabel();
  // The same, except that code outside every queue (a host's own thread, once another
  // thread runs the main queue) is named by its thread: "thread <id>", with the thread's
  // name after it when it has one. Lines made there still say where they come from.
  static std::string currentLabelOrThread();

  // Queue-specific values: tag a queue, read the tag of the innermost current queue.
  // Setting nullptr removes a tag.
  void setSpecific(const void* key, void* value);
  static void* getSpecific(const void* key);

 private:
  struct SyncTicket;
  struct Item {
    std::function<void()> work;
    SyncTicket* ticket = nullptr;  // a waiting sync caller: hand the queue over to it
  };
  // idle: no work and no thread; scheduled: a pool thread runs (or will run) the items;
  // lent: a sync caller holds the queue and schedules the rest when it is done.
  enum class State { idle, scheduled, lent };

  void syncOnSerial(const std::function<void()>& work);
  void syncOnMain(const std::function<void()>& work);
  // Queues work on a serial queue; true when the queue was idle and the caller must start
  // draining it.
  bool enqueue(std::function<void()> work, bool ahead = false);
  Item popFrontLocked();
  void submitDrain();
  // The pool's job: drains unless a thread has taken the queue over since it was asked to.
  void drainIfStillQueued();
  // True when the caller now drains in place of a pool thread that has not started yet.
  bool takeOverQueuedDrain();
  void drain();
  void endLoan();
  void* specificLocked(const void* key) const;

  const Kind kind_;
  const std::string label_;
  mutable std::mutex mutex_;
  State state_ = State::idle;
  std::deque<Item> items_;
  std::size_t itemsAhead_ = 0;  // at the front of items_, sent by asyncAhead()
  // A pool thread has been asked to drain and has not started yet.
  bool drainQueued_ = false;
  std::vector<std::pair<const void*, void*>> specifics_;
};

}  // namespace trakelle

// The rest of the dispatch family, which users of this header expect to find with it.
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchOnce.h"
#include "platform/dispatch/DispatchTimer.h"
