#pragma once

namespace trakelle {

// The host's last call: what is in flight gets its bounded flush, then every thread the
// library started ends, so a host whose runtime waits for the threads it saw (Mono, for
// one) can exit, and none of them runs while the process's statics are destroyed.
class TKSDKShutdown {
 public:
  // Answers whether everything was flushed and every thread ended in time. Once called,
  // isShutDown() holds for the rest of the process.
  static bool run(double timeoutSeconds);
  static bool isShutDown() noexcept;
};

}  // namespace trakelle
