#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

namespace trakelle {

// How long a request that got no usable answer (a reset, a cut or garbled body, a time-out)
// waits before its next try. Without a pause a dead or broken service would be sent the same
// request again on every new event, and would count every copy that reached it. A first
// failure costs no wait: one lost connection (a pooled one gone stale, a network switch) is
// tried again with the next request. From the second failure in a row the wait doubles,
// from about a second to a minute, with jitter so that many devices cut off together do
// not come back in step; an answer starts it over.
//
// Thread-safe.
class TKSDKRetryBackoff {
 public:
  static constexpr double kFirstDelaySeconds = 1;
  static constexpr double kMaximumDelaySeconds = 60;
  // A delay is its step times a factor drawn from [1 - kJitter, 1 + kJitter], and never
  // more than the maximum.
  static constexpr double kJitter = 0.2;

  // The delay after one more failure in a row; nothing for the first.
  std::optional<double> nextDelay();
  // An answer came: the next failure waits the first step again.
  void reset();
  std::uint32_t failuresInARow() const;

  // The delay after `failures` failures in a row (2 or more) with `random` in [0, 1).
  static double delayFor(std::uint32_t failures, double random);

 private:
  mutable std::mutex mutex_;
  std::uint32_t failures_ = 0;
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace trakelle
