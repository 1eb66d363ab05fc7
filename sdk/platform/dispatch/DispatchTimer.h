#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace trakelle {

class Clock;
class DispatchQueue;

// A repeating timer whose handler runs on a queue. It is created suspended; resume() arms
// it on Platform::clock() as it is at that moment. Fires keep a fixed rate: each elapsed
// interval enqueues the handler once, even when several elapse at once (a manual clock
// moved far ahead). An interval of zero or less makes a one-shot timer.
//
// Cancelling or destroying the timer stops future fires, and a handler already enqueued
// sees isCancelled() and does nothing. Neither the clock nor the queue keeps the timer
// alive: its owner does.
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // The first fire comes `initialDelaySeconds` after resume(); by default one interval.
  static std::shared_ptr<DispatchTimer> make(std::shared_ptr<DispatchQueue> queue, double intervalSeconds,
                                             std::function<void()> handler,
                                             std::optional<double> initialDelaySeconds = std::nullopt);

  DispatchTimer(Passkey, std::shared_ptr<DispatchQueue> queue, double intervalSeconds, std::function<void()> handler,
                double initialDelaySeconds);
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;
  ~DispatchTimer();

  void resume();  // a second resume() does nothing
  void cancel();
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  void fired(double deadline);
  void enqueueHandlerLocked();
  void armLocked(double deadline);

  const std::shared_ptr<DispatchQueue> queue_;
  const double interval_;
  const std::function<void()> handler_;
  const double initialDelay_;

  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  bool resumed_ = false;
  std::shared_ptr<Clock> clock_;
  std::uint64_t token_ = 0;
};

}  // namespace trakelle
