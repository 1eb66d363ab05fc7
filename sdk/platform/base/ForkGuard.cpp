#include "platform/base/ForkGuard.h"

#include <pthread.h>

#include <atomic>

namespace trakelle {

namespace {

// Set in the child before anything else runs there, so no lock is needed to read it.
std::atomic<bool> forkedChild{false};

void markChild() { forkedChild.store(true, std::memory_order_relaxed); }

}  // namespace

void ForkGuard::install() {
  static const bool installed = [] {
    pthread_atfork(nullptr, nullptr, markChild);
    return true;
  }();
  (void)installed;
}

bool ForkGuard::isForkedChild() noexcept { return forkedChild.load(std::memory_order_relaxed); }

}  // namespace trakelle
