#pragma once

#include <chrono>
#include <cstddef>

#include "trakelle/TrakelleHost.h"

namespace trakelle {

// Who runs the main queue, and the watch that speaks up when nobody does: a host that
// never pumps would otherwise lose every delegate call without a word.
class TKSDKMainQueue {
 public:
  // Seconds between two looks at the queue; work that waits through a whole period is
  // reported.
  static constexpr double kWatchPeriod = 5;

  static bool setMode(TrakelleMainQueueMode mode);
  // Whether the calling thread may pump the main queue: it is the main thread, or no
  // thread has pumped yet and it becomes the main thread now, running what waits (counted
  // in `ran`). A second thread pumping
  // would break every "main thread only" rule; it is told so in the log and refused.
  static bool claimForCallingThread(std::size_t& ran);
  static TrakelleMainQueueMode mode();
  // Whether the calling thread is the client's own thread of client-thread mode.
  static bool isClientThread() noexcept;
  // Ends the client's own thread of client-thread mode (if it runs), for a shutdown: the
  // queue is pumped by nobody afterwards. False when it was still busy at `deadline`.
  static bool stopThread(std::chrono::steady_clock::time_point deadline);

  // Starts the watch once per process (the facade does, when it is built). It looks at
  // the queue on the platform clock, so a test moves the clock to make it look.
  static void startWatch();
  // One look: reports a stall when the oldest waiting item is the one seen last time.
  // Answers whether it reported.
  static bool checkOnce();
};

}  // namespace trakelle
