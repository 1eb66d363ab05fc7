#pragma once

#include <new>
#include <utility>

namespace trakelle {

// Holds a process-wide object that is never destroyed. The worker pool, the main queue
// and the clock's scheduler have threads that may still be running while static
// destructors run at exit; keeping their state alive forever makes exit with armed timers
// or pending work safe. The object lives in static storage, so LeakSanitizer sees it as
// reachable rather than leaked.
template <typename T>
class Immortal {
 public:
  template <typename... Args>
  explicit Immortal(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  ~Immortal() = default;  // deliberately leaves the object alive

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace trakelle
