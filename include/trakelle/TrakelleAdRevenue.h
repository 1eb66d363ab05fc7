#pragma once

#include "trakelle/Export.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace trakelle {

class Value;
class TKADREvent;
class TKADRWrapper;
class TrakelleAdRevenueDelegate;

// The ad-revenue module: reports what in-app advertising earned, through the client. Two
// roads lead to the service's ad-revenue endpoint:
// - the generic one, logAdRevenueWithMonetizationNetwork(), with the revenue of one ad,
//   as the app or its mediation platform knows it;
// - interception: a network module installs a TKADRWrapper as the ad network's delegate,
//   and the callbacks its interceptors see become events (impressions only, by default),
//   which the app's delegate may veto.
// Diagnostics go to the standard output, and only in debug mode.
class TRAKELLE_API TrakelleAdRevenue {
 public:
  // The mediation platforms the generic road names (0 is none).
  enum MediationNetworkType : std::uint64_t {
    kMediationGoogleAdMob = 1,
    kMediationIronSource = 2,
    kMediationApplovinMax = 3,
    kMediationFyber = 4,
    kMediationAppodeal = 5,
    kMediationAdmost = 6,
    kMediationTopon = 7,
    kMediationTradplus = 8,
    kMediationYandex = 9,
    kMediationChartboost = 10,
    kMediationUnity = 11,
    kMediationCustom = 12,
    kMediationDirectMonetization = 13,
  };

  static constexpr const char* kImpressionActionName = "DidTrackImpression";

  // Creates the module once per process; later calls do nothing.
  static void start();
  // The module, or nothing before start().
  static std::shared_ptr<TrakelleAdRevenue> shared();

  bool isDebug() const { return isDebug_.load(); }
  void setIsDebug(bool isDebug) { isDebug_.store(isDebug); }
  // True by default: only intercepted impressions are reported.
  bool isOnlyRecordImpressionData() const { return isOnlyRecordImpressionData_.load(); }
  void setIsOnlyRecordImpressionData(bool only) { isOnlyRecordImpressionData_.store(only); }
  std::shared_ptr<TrakelleAdRevenueDelegate> delegate() const;
  void setDelegate(std::shared_ptr<TrakelleAdRevenueDelegate> delegate);

  // Where network modules keep their wrappers alive.
  std::shared_ptr<TKADRWrapper> wrapperForKey(const std::string& key) const;
  void setWrapper(const std::string& key, std::shared_ptr<TKADRWrapper> wrapper);

  // The generic road. Needs a mediation network other than 0, a finite revenue, and a
  // monetization network and currency that are not empty. additionalParameters may hold
  // "country", "ad_unit", "placement", "ecpm_payload" and "ad_type"; other keys go as
  // custom parameters.
  void logAdRevenueWithMonetizationNetwork(const std::optional<std::string>& monetizationNetwork,
                                           std::uint64_t mediationNetwork, std::optional<double> eventRevenue,
                                           const std::optional<std::string>& revenueCurrency,
                                           const std::optional<Value>& additionalParameters);
  // The interception road's end.
  void trackEvent(const TKADREvent& event);

  // Moves the known additional parameters into the payload (a dictionary), drops "ad_type"
  // and puts the rest under "custom_parameters".
  static void addAdRevenueAdditionalParams(const std::optional<Value>& additionalParameters, Value& payload);
  // "googleadmob", "ironsource", ...; "Unknown" for 0 and anything above 13.
  static std::string mediationNetworkAsString(std::uint64_t mediationNetwork);

  TrakelleAdRevenue(const TrakelleAdRevenue&) = delete;
  TrakelleAdRevenue& operator=(const TrakelleAdRevenue&) = delete;

 private:
  TrakelleAdRevenue() = default;
  void logGenericEvent(const Value& event);
  void debugPrint(const std::string& text) const;

  std::atomic<bool> isDebug_{false};
  std::atomic<bool> isOnlyRecordImpressionData_{true};
  mutable std::mutex mutex_;
  std::shared_ptr<TrakelleAdRevenueDelegate> delegate_;
  std::map<std::string, std::shared_ptr<TKADRWrapper>> wrappers_;
};

}  // namespace trakelle
