#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace trakelle {

class DispatchQueue;

// Tracks a set of work items; waits for, or gets notified of, the moment none is left.
// Work submitted with DispatchQueue::async(group, ...) keeps the group's state alive, so
// the group object itself may go away before its work finishes.
class DispatchGroup {
 public:
  DispatchGroup();
  ~DispatchGroup();
  DispatchGroup(const DispatchGroup&) = delete;
  DispatchGroup& operator=(const DispatchGroup&) = delete;

  void enter();
  // One leave() for each enter(); one more is a programming error and aborts.
  void leave();

  // Blocks until the group empties (true) or the timeout passes (false). The timeout is
  // measured on Platform::clock(), like every delay of the dispatch layer: with a manual
  // clock the wait ends when a test advances it past the deadline. A timeout of zero or less
  // only checks. A pool thread that waits lets the pool start another in its place.
  bool wait(std::optional<double> timeoutSeconds = std::nullopt);

  // Runs `work` on `queue` once the group is empty (right away if it is now). A null queue
  // means the global queue.
  void notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> work);

 private:
  friend class DispatchQueue;
  struct State;

  // Enters the group and returns `work` wrapped to leave it once run.
  std::function<void()> enterFor(std::function<void()> work);

  std::shared_ptr<State> state_;
};

}  // namespace trakelle

#include "platform/dispatch/DispatchQueue.h"
