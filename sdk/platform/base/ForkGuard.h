#pragma once

namespace trakelle {

// A child forked from a process that uses the client inherits the client's locks in
// whatever state the parent's threads left them, and none of the threads that would
// release them. Such a child owns nothing of the client: it must be able to exit without
// taking a lock or writing the parent's files, and every entry of the host API answers
// it with a status instead of running.
class ForkGuard {
 public:
  // Registers the fork handler once per process; cheap after the first call.
  static void install();
  // Whether this process is a child forked after install().
  static bool isForkedChild() noexcept;
};

}  // namespace trakelle
