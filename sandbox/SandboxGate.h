#pragma once

#include <condition_variable>
#include <mutex>

namespace trakelle {

// Holds answers back until a test lets them go, so a test can look at a request while its
// sender is still waiting, without sleeping for a delay. Once open, a gate stays open:
// every answer it held goes out, and later ones pass at once.
class SandboxGate {
 public:
  void open();
  bool isOpen() const;
  void waitUntilOpen() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace trakelle
