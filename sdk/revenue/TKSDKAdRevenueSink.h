#pragma once

#include <memory>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

// Where the ad-revenue module's events end: the facade's ad-revenue and ad-impression
// requests, or, for a facade that has none, an ordinary in-app event. The module reaches
// the facade only through this, so tests can see what it would send.
class TKSDKAdRevenueSink {
 public:
  virtual ~TKSDKAdRevenueSink() = default;

  // Whether the facade takes ad-revenue events.
  virtual bool answersAdRevenue() = 0;
  virtual void sendAdRevenueWithParameters(const Value& event) = 0;
  virtual void sendAdImpressionWithParameters(const Value& event) = 0;
  virtual void logEvent(const std::string& name, const Value& values) = 0;

  // The facade's sink unless another was set; nullptr restores the facade's.
  static std::shared_ptr<TKSDKAdRevenueSink> current();
  static void setCurrent(std::shared_ptr<TKSDKAdRevenueSink> sink);

 private:
  // The facade's sink. The facade defines it (the module knows nothing of the facade
  // beyond this interface); current() makes it on first use.
  static std::shared_ptr<TKSDKAdRevenueSink> makeFacadeSink();
};

}  // namespace trakelle
