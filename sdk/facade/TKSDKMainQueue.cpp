#include "facade/TKSDKMainQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "diagnostics/TKSDKLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainLoop.h"

namespace trakelle {

namespace {

struct State {
  std::mutex mutex;
  TrakelleMainQueueMode mode = TrakelleMainQueueMode::Host;
  bool threadStarted = false;
  // The client's thread, from its start until a shutdown has ended it.
  bool threadRunning = false;
  std::condition_variable threadEnded;
  bool watchStarted = false;
  // The `taken` count at the last look while work waited, and the one already reported.
  std::optional<std::uint64_t> lastTaken;
  std::optional<std::uint64_t> reportedTaken;
};

State& state() {
  static auto* value = new State();
  return *value;
}

thread_local bool onClientThread = false;

// Asked by a shutdown; the client's thread looks at it between batches, without a lock.
std::atomic<bool>& threadStop() {
  static std::atomic<bool> value{false};
  return value;
}

// Claims the main queue for the calling thread unless another thread holds it.
// The claim is a first drain; `ran` counts what it ran.
bool claim(std::size_t& ran) {
  auto& loop = MainLoop::shared();
  if (!loop.tryClaim()) return false;
  ran += loop.drain();
  return true;
}

void scheduleLook() {
  DispatchQueue::global()->asyncAfter(TKSDKMainQueue::kWatchPeriod, [] {
    if (TKSDKMainQueue::mode() == TrakelleMainQueueMode::ClientThread) return;
    TKSDKMainQueue::checkOnce();
    scheduleLook();
  });
}

}  // namespace

bool TKSDKMainQueue::setMode(TrakelleMainQueueMode mode) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  if (mode == s.mode) return true;
  if (mode == TrakelleMainQueueMode::Host) {
    if (s.threadStarted) {
      tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
                "[MAIN] the client already runs the main queue on its own thread; it keeps doing so");
      return false;
    }
    s.mode = mode;
    return true;
  }
  // The client's thread claims the queue before the mode is granted: a host thread that
  // pumps (or flushes) afterwards finds it taken, instead of racing the thread for it.
  std::promise<bool> claimed;
  auto answer = claimed.get_future();
  // The thread lives as long as the process, as a host's main thread would; stop requests
  // meant for a host's loop do not end it.
  std::thread([claimed = std::move(claimed)]() mutable {
    onClientThread = true;
    const bool ok = MainLoop::shared().tryClaim();
    claimed.set_value(ok);
    if (!ok) return;
    auto stopAsked = [] { return threadStop().load(std::memory_order_acquire); };
    while (!stopAsked()) MainLoop::shared().run(stopAsked);
    auto& st = state();
    std::lock_guard ended(st.mutex);
    st.threadRunning = false;
    st.threadEnded.notify_all();
  }).detach();
  if (!answer.get()) {
    tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
              "[MAIN] the host already pumps the main queue; the client cannot run it on a thread of its own");
    return false;
  }
  s.mode = mode;
  s.threadStarted = true;
  s.threadRunning = true;
  return true;
}

bool TKSDKMainQueue::isClientThread() noexcept { return onClientThread; }

bool TKSDKMainQueue::stopThread(std::chrono::steady_clock::time_point deadline) {
  threadStop().store(true, std::memory_order_release);
  MainLoop::shared().stop();
  auto& s = state();
  std::unique_lock guard(s.mutex);
  return s.threadEnded.wait_until(guard, deadline, [&] { return !s.threadRunning; });
}

bool TKSDKMainQueue::claimForCallingThread(std::size_t& ran) {
  if (claim(ran)) return true;
  tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
            "[MAIN] the main queue is run by another thread; this thread may not pump it");
  return false;
}

TrakelleMainQueueMode TKSDKMainQueue::mode() {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  return s.mode;
}

void TKSDKMainQueue::startWatch() {
  {
    auto& s = state();
    std::lock_guard guard(s.mutex);
    if (s.watchStarted) return;
    s.watchStarted = true;
  }
  scheduleLook();
}

bool TKSDKMainQueue::checkOnce() {
  const auto progress = MainLoop::shared().progress();
  auto& s = state();
  std::unique_lock guard(s.mutex);
  if (progress.posted == progress.taken) {
    s.lastTaken.reset();
    return false;
  }
  const bool stalled = s.lastTaken == progress.taken && s.reportedTaken != progress.taken;
  s.lastTaken = progress.taken;
  if (!stalled) return false;
  s.reportedTaken = progress.taken;
  guard.unlock();
  tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
            "[MAIN] %llu item(s) have waited on the main queue for %.0f seconds or more: nothing pumps it. "
            "Call TrakelleHost::pumpMainQueue() (C: trakelle_pump_main_queue) from the game loop, or "
            "TrakelleHost::setMainQueueMode(TrakelleMainQueueMode::ClientThread) (C: trakelle_set_main_queue_mode("
            "TRAKELLE_MAIN_QUEUE_CLIENT_THREAD)) before the client starts",
            static_cast<unsigned long long>(progress.posted - progress.taken), kWatchPeriod);
  return true;
}

}  // namespace trakelle
