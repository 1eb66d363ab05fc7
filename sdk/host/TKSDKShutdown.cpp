#include "host/TKSDKShutdown.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKMainQueue.h"
#include "platform/dispatch/WorkerPool.h"
#include "platform/net/URLSessionLoop.h"
#include "platform/time/SystemClock.h"

namespace trakelle {

namespace {

std::atomic<bool> shutDown{false};

// Held for the whole of the first shutdown, so a second caller waits for it instead of
// flushing through threads it has already stopped. Never destroyed: a call may come at exit.
std::mutex& runMutex() {
  static auto* value = new std::mutex();
  return *value;
}
bool ran = false;

thread_local int callbackDepth = 0;

// However short the host's bound, a thread needs a moment to see its stop and end.
constexpr double kLeastStopSeconds = 2;

}  // namespace

TKSDKShutdown::Outcome TKSDKShutdown::run(double timeoutSeconds) {
  // The client's main-queue thread runs delegates and posted work: it would wait for itself.
  if (inCallback() || TKSDKMainQueue::isClientThread()) return Outcome::WrongThread;
  std::lock_guard guard(runMutex());
  if (ran) return Outcome::AlreadyShutDown;
  ran = true;
  using Clock = std::chrono::steady_clock;
  const double bound = std::isnan(timeoutSeconds) ? 0 : std::clamp(timeoutSeconds, 0.0, 100.0 * 365 * 24 * 3600);
  const auto started = Clock::now();
  bool complete = true;
  // The client, if one was ever built: a shutdown does not build one to flush it.
  if (const auto lib = TKSDKFacadeAccess::existing()) complete = lib->flush(bound);
  shutDown.store(true, std::memory_order_release);
  TKSDKLog::flush();
  const auto deadline = std::max(
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bound)),
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kLeastStopSeconds)));
  // Those that hand work to the pool first, the pool last.
  complete = TKSDKMainQueue::stopThread(deadline) && complete;
  complete = URLSessionLoop::stop(deadline) && complete;
  complete = SystemClock::stopScheduler(std::chrono::duration<double>(deadline - Clock::now()).count()) && complete;
  complete = WorkerPool::shared().stop(deadline) && complete;
  return complete ? Outcome::Complete : Outcome::TimedOut;
}

TKSDKShutdown::CallbackScope::CallbackScope() noexcept { ++callbackDepth; }
TKSDKShutdown::CallbackScope::~CallbackScope() { --callbackDepth; }
bool TKSDKShutdown::inCallback() noexcept { return callbackDepth > 0; }

bool TKSDKShutdown::isShutDown() noexcept { return shutDown.load(std::memory_order_acquire); }

}  // namespace trakelle
