#pragma once

namespace trakelle {

// The host's last call: what is in flight gets its bounded flush, then every thread the
// library started ends, so a host whose runtime waits for the threads it saw (Mono, for
// one) can exit, and none of them runs while the process's statics are destroyed.
class TKSDKShutdown {
 public:
  enum class Outcome { Complete, TimedOut, AlreadyShutDown, WrongThread };

  // Whether everything was flushed and every thread ended in time. Once called,
  // isShutDown() holds for the rest of the process. Only the first call does the work; one
  // made meanwhile or later waits for it to end and answers AlreadyShutDown. From inside a
  // host callback it answers WrongThread at once: it would wait for its own thread.
  static Outcome run(double timeoutSeconds);
  static bool isShutDown() noexcept;

  // Marks the calling thread as running a host callback (log sink, delegate, completion)
  // for as long as it lives.
  class CallbackScope {
   public:
    CallbackScope() noexcept;
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
  };
  static bool inCallback() noexcept;
};

}  // namespace trakelle
