#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/device/SKAdNetwork.h"
#include "request/TKSDKError.h"
#include "skan/SKAdNetworkImplementation.h"

namespace trakelle {

class DispatchQueue;
class TKSDKStorageProtocol;
struct OperatingSystemVersion;

// What every adapter shares: the work queue, the store that remembers the last value handed
// over, and the platform class, found by name or, failing that, by loading StoreKit.
class TKSDKSKAdNetworkBaseImpl : public SKAdNetworkImplementation {
 public:
  static constexpr std::string_view registerSel = SKAdNetwork::kRegisterSelector;
  static constexpr std::string_view upcvSel = SKAdNetwork::kUpdateSelector;
  static constexpr std::string_view upcvWithCompletionSel = SKAdNetwork::kPostbackSelector;
  static constexpr std::string_view upcvWithCoarseValue = SKAdNetwork::kPostbackCoarseSelector;

  TKSDKSKAdNetworkBaseImpl(std::weak_ptr<TKSDKStorageProtocol> storage, std::shared_ptr<DispatchQueue> queue);

  // Nothing when the process has no such class.
  const std::shared_ptr<SKAdNetwork>& SKAdNetworkClass() const { return SKAdNetworkClass_; }

 protected:
  bool classResponds(std::string_view selector) const;
  static bool systemAtLeast(const OperatingSystemVersion& version);
  void storeConversionValue(std::int64_t value) const;
  void storeError(const std::string& description) const;
  static TKSDKError errorFrom(const SKAdNetwork::Error& error);

  const std::shared_ptr<DispatchQueue> queue_;
  const std::weak_ptr<TKSDKStorageProtocol> storage_;

 private:
  static std::shared_ptr<SKAdNetwork> findClass();

  std::shared_ptr<SKAdNetwork> SKAdNetworkClass_;
};

}  // namespace trakelle
