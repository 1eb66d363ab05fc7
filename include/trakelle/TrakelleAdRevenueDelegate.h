#pragma once

#include "trakelle/Export.h"

namespace trakelle {

class TKADREvent;

// The app's say over intercepted ad events, before any is sent.
class TRAKELLE_API TrakelleAdRevenueDelegate {
 public:
  virtual ~TrakelleAdRevenueDelegate() = default;
  // False drops the event. A delegate that does not override it lets every event through.
  virtual bool shouldSendEvent(const TKADREvent& event) {
    (void)event;
    return true;
  }
};

}  // namespace trakelle
