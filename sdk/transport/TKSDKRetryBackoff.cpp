#include "transport/TKSDKRetryBackoff.h"

#include <algorithm>
#include <cmath>

namespace trakelle {

double TKSDKRetryBackoff::delayFor(std::uint32_t failures, double random) {
  // 2^6 s already passes the minute: larger exponents only risk overflow.
  const int doublings = static_cast<int>(std::min<std::uint32_t>(failures > 2 ? failures - 2 : 0, 6));
  const double step = std::min(kMaximumDelaySeconds, kFirstDelaySeconds * std::ldexp(1.0, doublings));
  const double factor = 1 - kJitter + 2 * kJitter * std::clamp(random, 0.0, 1.0);
  return std::min(kMaximumDelaySeconds, step * factor);
}

std::optional<double> TKSDKRetryBackoff::nextDelay() {
  std::lock_guard guard(mutex_);
  if (failures_ < UINT32_MAX) ++failures_;
  if (failures_ < 2) return std::nullopt;
  const double random = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  return delayFor(failures_, random);
}

void TKSDKRetryBackoff::reset() {
  std::lock_guard guard(mutex_);
  failures_ = 0;
}

std::uint32_t TKSDKRetryBackoff::failuresInARow() const {
  std::lock_guard guard(mutex_);
  return failures_;
}

}  // namespace trakelle
