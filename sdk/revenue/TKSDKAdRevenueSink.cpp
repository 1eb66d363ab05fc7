/*
 * Keeps one process-wide sink behind a mutex, filling an empty slot with the facade's sink when
 * current() is called.
 */
#include "revenue/TKSDKAdRevenueSink.h"

#include <mutex>

namespace trakelle {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<TKSDKAdRevenueSink> sink;
};

Slot& slot() {
  static auto* slot = new Slot();  // used until exit, from any thread
  return *slot;
}

}  // namespace

std::shared_ptr<TKSDKAdRevenueSink> TKSDKAdRevenueSink::current() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // Made under the lock, so concurrent first callers share one sink; makeFacadeSink() must not
  // call current() itself.
  if (!s.sink) s.sink = makeFacadeSink();
  return s.sink;
}

void TKSDKAdRevenueSink::setCurrent(std::shared_ptr<TKSDKAdRevenueSink> sink) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
}

}  // namespace trakelle
