#pragma once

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
  static TrakelleMainQueueMode mode();

  // Starts the watch once per process (the facade does, when it is built). It looks at
  // the queue on the platform clock, so a test moves the clock to make it look.
  static void startWatch();
  // One look: reports a stall when the oldest waiting item is the one seen last time.
  // Answers whether it reported.
  static bool checkOnce();
};

}  // namespace trakelle
