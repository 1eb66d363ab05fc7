#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "facade/api/TKSDKComponents.h"
#include "skan/TKSDKSKAdNetworkDelegate.h"

namespace trakelle {

class DispatchQueue;
class TKSDKBuffer;
class TKSDKHTTPClientProtocol;
class TKSDKPerformance;
class TKSDKRouter;
class TKSDKSKANErrorReport;
class TKSDKSKAdNetwork;
class TKSDKStorageProtocol;
class TKSDKTimer;

// What the SKAN glue reads from its owner, the facade: collaborators made before it and the
// configuration of the moment (read through the functions, under the facade's lock).
struct TKSDKSKANHost {
  std::shared_ptr<DispatchQueue> queue;
  std::shared_ptr<TKSDKStorageProtocol> storage;
  std::shared_ptr<TKSDKHTTPClientProtocol> httpClient;
  std::shared_ptr<TKSDKBuffer> buffer;
  std::shared_ptr<TKSDKPerformance> performance;
  std::function<bool()> isDisabled;
  std::function<std::uint64_t()> APIGateway;
  std::function<std::string()> devKey;
  std::function<std::string()> appleAppID;
  std::function<std::string()> uid;
  std::function<std::string()> currencyCode;
  // Seconds since 1970; nothing when unknown.
  std::function<std::optional<double>()> installDate;
  // The install date as the launch request carries it.
  std::function<std::string()> installDateText;
  std::function<std::shared_ptr<const TKSDKRouter>()> router;
};

// The facade's side of SKAdNetwork: owns the engine (made on first use), fetches the rule
// set, registers the app, asks the service for server-side values on launch, background
// entry and a timer, and turns the adapters' platform results into reports.
//
// Everything but setDisableSKAdNetwork and cancelConversionValueTimer runs on the work
// queue; those two post there.
class TKSDKSKANController : public TKSDKSKANComponent,
                            public TKSDKSKAdNetworkDelegate,
                            public std::enable_shared_from_this<TKSDKSKANController> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  static constexpr std::int64_t kTypeLaunch = 0;
  static constexpr std::int64_t kTypeBackground = 1;
  static constexpr std::int64_t kTypeTimer = 2;

  static std::shared_ptr<TKSDKSKANController> make(TKSDKSKANHost host);
  TKSDKSKANController(Passkey, TKSDKSKANHost host);

  // Re-arms the once-per-process rules request (the facade's reset).
  static void resetOnceGuards();

  // The engine, or nothing while SKAdNetwork is disabled.
  std::shared_ptr<TKSDKSKAdNetwork> SKAdNetwork();
  std::shared_ptr<TKSDKTimer> SKANTimer() const;

  // TKSDKSKANComponent.
  std::optional<std::int64_t> registerAppForAdNetworkAttribution() override;
  bool isS2SModeEnabled() override;
  std::int64_t willUpdateConversionValue(const std::string& name, const std::optional<Value>& values) override;
  bool isSKWindowExpired() override;
  void willResolveSKRules() override;
  void willRequestConversionValueAndUpdate(std::int64_t type, const std::string& sessionCount,
                                           double sessionDuration) override;
  void cancelConversionValueTimer() override;
  void didChangeSKAdNetworkDisabled(bool disabled) override;
  void didOpenWithUniversalLink(const std::string& link) override;

  void willStartConversionValueTimer();

  // TKSDKSKAdNetworkDelegate.
  void didUpdateSKAN(std::int64_t configurationStatus) override;
  void didFailToUpdateConversionValue(std::int64_t value, double cvReqDeviceTs, const TKSDKError& error) override;
  void didUpdatePostbackConversionValueWithReport(const Value::Dictionary& report, const std::string& requestUUID,
                                                  double cvReqDeviceTs,
                                                  const std::optional<TKSDKError>& error) override;

  void willSendTKSDKReport(const TKSDKSKANErrorReport& report);

 private:
  void sendRulesRequest();
  void requestConversionValue(std::int64_t type, const std::string& sessionCount, double sessionDuration,
                              std::function<void()> completion);
  void cancelTimerOnQueue();
  std::string osVersion() const;

  const TKSDKSKANHost host_;
  mutable std::mutex mutex_;
  std::shared_ptr<TKSDKSKAdNetwork> engine_;
  std::shared_ptr<TKSDKTimer> _SKANTimer;
};

}  // namespace trakelle
