/*
 * Declares the calls through which an owner drives the SKAN engine and asks about its state;
 * nothing is implemented here. Configuration and events go in as optional values, so a caller can
 * pass nothing at all, and registering, configuring and updating each answer with an integer code.
 * The remaining calls are const queries.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

// The SKAN engine as its owner sees it. Every call runs on the work queue.
class TKSDKSKAdNetworkDataSource {
 public:
  virtual ~TKSDKSKAdNetworkDataSource() = default;
  virtual std::int64_t registerAppForAdNetworkAttribution() = 0;
  virtual std::int64_t didReceiveConfiguration(const std::optional<Value>& configuration) = 0;
  virtual std::int64_t willUpdateConversionValueWithName(const std::string& name,
                                                         const std::optional<Value>& values) = 0;
  // Overload for an event that carries its own request timestamp and UUID.
  virtual std::int64_t willUpdateConversionValueWithName(const std::string& name, std::int64_t requestTimestamp,
                                                         const std::string& requestUUID,
                                                         const std::optional<Value>& values) = 0;
  virtual bool isSKWindowExpired() const = 0;
  virtual bool isS2SModeEnabled() const = 0;
  virtual bool shouldUpdateS2SConversionValue() const = 0;
  virtual double inAppFrequencyDelay() const = 0;
  virtual std::string mode() const = 0;
};

}  // namespace trakelle
