#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace trakelle {

class DispatchQueue;
class DispatchTimer;

// A named repeating timer on a queue, on the dispatch layer's clock. It is made suspended;
// while suspended it does not fire, and resuming starts the interval afresh.
class TKSDKTimer {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Intervals below this would hammer the service; such a timer is not made.
  static constexpr double kMinimumInterval = 4;

  // Nothing (and a log line) for an interval below the minimum.
  static std::shared_ptr<TKSDKTimer> timerWithBlock(std::function<void()> block, std::shared_ptr<DispatchQueue> queue,
                                                    double intervalTime, std::string name);

  TKSDKTimer(Passkey, std::function<void()> block, std::shared_ptr<DispatchQueue> queue, double intervalTime,
             std::string name);
  TKSDKTimer(const TKSDKTimer&) = delete;
  TKSDKTimer& operator=(const TKSDKTimer&) = delete;
  ~TKSDKTimer();

  TKSDKTimer& resume();
  void suspend();
  void cancel();

  bool isSuspended() const;
  bool isCancelled() const;
  const std::string& name() const { return _name; }
  double interval() const { return interval_; }

 private:
  const std::function<void()> block_;
  const std::shared_ptr<DispatchQueue> queue_;
  const double interval_;
  const std::string _name;

  mutable std::mutex mutex_;
  std::shared_ptr<DispatchTimer> source_;
  bool _suspended = true;
  bool cancelled_ = false;
};

}  // namespace trakelle
