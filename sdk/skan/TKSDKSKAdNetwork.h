#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/data/Value.h"
#include "skan/SKAdNetworkImplementation.h"
#include "skan/SKAdRule.h"
#include "skan/TKSDKSKAdNetworkDataSource.h"
#include "skan/TKSDKSKAdNetworkDelegate.h"

namespace trakelle {

class DispatchQueue;
class TKSDKStorageProtocol;

// The SKAN engine: keeps the rule set the service sent, turns in-app events and launches
// into conversion values by the rule's mode, and hands every value above the current one to
// the platform adapter. Values only rise within a process, except that a later-window
// server value replaces the current one.
//
// Not thread-safe: every call runs on the work queue (the facade's serial queue).
class TKSDKSKAdNetwork : public TKSDKSKAdNetworkDataSource {
 public:
  // The adapter comes from TKSDKSKAdNetworkFactory unless one is given.
  TKSDKSKAdNetwork(std::shared_ptr<DispatchQueue> queue, std::weak_ptr<TKSDKStorageProtocol> storage,
                   std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate,
                   std::shared_ptr<SKAdNetworkImplementation> adapter = nullptr);

  std::int64_t registerAppForAdNetworkAttribution() override;
  std::int64_t didReceiveConfiguration(const std::optional<Value>& configuration) override;
  std::int64_t willUpdateConversionValueWithName(const std::string& name, const std::optional<Value>& values) override;
  std::int64_t willUpdateConversionValueWithName(const std::string& name, std::int64_t requestTimestamp,
                                                 const std::string& requestUUID,
                                                 const std::optional<Value>& values) override;
  bool isSKWindowExpired() const override;
  // Whether a value decided now goes anywhere: the install's window or a re-engagement's is open.
  bool isMeasuring() const;
  bool isS2SModeEnabled() const override;
  bool shouldUpdateS2SConversionValue() const override;
  double inAppFrequencyDelay() const override;
  std::string mode() const override;

  std::int64_t S2SUpdateConversionValueWithMessage(const std::optional<Value>& values, double requestTimestamp,
                                                   const std::string& requestUUID);

  const SKAdRule& rule() const { return rule_; }
  const std::shared_ptr<SKAdNetworkImplementation>& adapter() const { return adapter_; }

 private:
  struct Parsed;
  std::int64_t report(std::int64_t status) const;
  std::int64_t handOver(std::int64_t computed, double requestTimestamp);

  const std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<SKAdNetworkImplementation> adapter_;
  SKAdRule rule_;
  const std::weak_ptr<TKSDKStorageProtocol> storage_;
  const std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate_;
};

}  // namespace trakelle
