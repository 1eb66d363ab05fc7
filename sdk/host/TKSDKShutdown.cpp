#include "host/TKSDKShutdown.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKFacadeAccess.h"
#include "host/TKSDKMainQueue.h"
#include "platform/dispatch/WorkerPool.h"
#include "platform/net/URLSessionLoop.h"
#include "platform/time/SystemClock.h"

namespace trakelle {

namespace {

std::atomic<bool> shutDown{false};

// However short the host's bound, a thread needs a moment to see its stop and end.
constexpr double kLeastStopSeconds = 2;

}  // namespace

bool TKSDKShutdown::run(double timeoutSeconds) {
  using Clock = std::chrono::steady_clock;
  const double bound = std::isnan(timeoutSeconds) ? 0 : std::clamp(timeoutSeconds, 0.0, 100.0 * 365 * 24 * 3600);
  const auto started = Clock::now();
  bool complete = true;
  // The client, if one was ever built: a shutdown does not build one to flush it.
  if (const auto lib = TKSDKFacadeAccess::existing()) complete = lib->flush(bound);
  shutDown.store(true, std::memory_order_release);
  TKSDKLog::flush();
  const auto deadline = std::max(started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bound)),
                                 Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(kLeastStopSeconds)));
  // Those that hand work to the pool first, the pool last.
  complete = TKSDKMainQueue::stopThread(deadline) && complete;
  complete = URLSessionLoop::stop(deadline) && complete;
  complete = SystemClock::stopScheduler(std::chrono::duration<double>(deadline - Clock::now()).count()) && complete;
  complete = WorkerPool::shared().stop(deadline) && complete;
  return complete;
}

bool TKSDKShutdown::isShutDown() noexcept { return shutDown.load(std::memory_order_acquire); }

}  // namespace trakelle
