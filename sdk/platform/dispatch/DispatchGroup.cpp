#include "platform/dispatch/DispatchGroup.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/time/Clock.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/WorkerPool.h"

namespace trakelle {

struct DispatchGroup::State {
  std::mutex mutex;
  std::condition_variable changed;
  long members = 0;
  // Counts the times the group emptied, so a waiter notices an emptying even when the
  // group is entered again before the waiter gets to run.
  std::uint64_t emptyings = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications;

  void leave() {
    decltype(notifications) due;
    {
      std::lock_guard lock(mutex);
      if (members == 0) {
        std::fputs("trakelle: DispatchGroup::leave without a matching enter\n", stderr);
        std::abort();
      }
      if (--members > 0) return;
      ++emptyings;
      due.swap(notifications);
      changed.notify_all();
    }
    for (auto& [queue, work] : due) queue->async(std::move(work));
  }
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

DispatchGroup::~DispatchGroup() = default;

void DispatchGroup::enter() {
  std::lock_guard lock(state_->mutex);
  ++state_->members;
}

void DispatchGroup::leave() { state_->leave(); }

std::function<void()> DispatchGroup::enterFor(std::function<void()> work) {
  enter();
  return [state = state_, work = std::move(work)] {
    work();
    state->leave();
  };
}

bool DispatchGroup::wait(std::optional<double> timeoutSeconds) {
  State& state = *state_;
  std::uint64_t emptyingsAtStart = 0;
  {
    std::lock_guard lock(state.mutex);
    if (state.members == 0) return true;
    emptyingsAtStart = state.emptyings;
  }
  if (timeoutSeconds && !(*timeoutSeconds > 0)) return false;

  WorkerPool::BlockingScope blocking;
  if (!timeoutSeconds) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.emptyings != emptyingsAtStart; });
    return true;
  }

  // The clock wakes this waiter at the deadline. The flag lives with the group's state
  // (and under its mutex), so a fire that races with the end of the wait touches nothing
  // that is gone.
  auto expired = std::make_shared<bool>(false);
  const std::shared_ptr<Clock> clock = Platform::clock();
  const std::uint64_t token = clock->schedule(clock->uptime() + *timeoutSeconds, [state = state_, expired] {
    std::lock_guard lock(state->mutex);
    *expired = true;
    state->changed.notify_all();
  });
  bool emptied = false;
  {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.emptyings != emptyingsAtStart || *expired; });
    emptied = state.emptyings != emptyingsAtStart;
  }
  clock->cancel(token);
  return emptied;
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> work) {
  if (!work) return;
  if (!queue) queue = DispatchQueue::global();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->members > 0) {
      state_->notifications.emplace_back(std::move(queue), std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

}  // namespace trakelle
