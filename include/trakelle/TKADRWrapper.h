#pragma once

#include "trakelle/Export.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trakelle/TKADRObject.h"

namespace trakelle {

class TKADRDelegate;
class TKSDKError;

// The object a network module installs as an ad network's delegate in place of the app's
// own. Every callback the network makes goes first to the interceptors whose protocol the
// app's delegate adopts (they turn it into ad-revenue events) and then to the app's
// delegate, with the same arguments.
//
// The wrapper owns its interceptors (underlyingDelegates) but neither the app's delegate
// (owner) nor, through its forwarding list, anything else: a target that is gone is skipped.
// Thread-safe.
class TRAKELLE_API TKADRWrapper : public TKADRObject, public std::enable_shared_from_this<TKADRWrapper> {
 public:
  // The network types a wrapper can be asked for, and the class each one is found under.
  enum AdNetworkType : std::int64_t {
    kAdNetworkFacebookAudience = 0,  // "TKADRFacebookAudience"
    kAdNetworkUnityAds = 1,          // "TKUnityAdsWrapper"
    kAdNetworkAdMob = 2,             // "TrakelleAdRevenueAdMob"
  };
  using Factory = std::function<std::shared_ptr<TKADRWrapper>()>;

  // A new wrapper of the class registered for the type; nothing for an unknown type or a
  // class that is not present in the process.
  static std::shared_ptr<TKADRWrapper> wrapperWithAdNetworkType(std::int64_t type);
  // The class name wrapperWithAdNetworkType() looks for; nothing for an unknown type.
  static std::optional<std::string> classNameForAdNetworkType(std::int64_t type);
  // How a network module makes its wrapper class present: the name goes into the platform's
  // class registry with a factory for it.
  static void registerWrapperClass(const std::string& className, Factory factory);

  // The ad network's name, as events report it.
  virtual std::string AdReveueWrapperType() const = 0;

  std::shared_ptr<TKADRCallbackReceiver> owner() const;
  void setOwner(std::weak_ptr<TKADRCallbackReceiver> owner);
  std::vector<std::shared_ptr<TKADRDelegate>> underlyingDelegates() const;
  void setUnderlyingDelegates(std::vector<std::shared_ptr<TKADRDelegate>> delegates);

  // Called by the network module once the owner and the interceptors are set: keeps the
  // interceptors whose protocol the owner adopts, in order, then the owner. Calling it again
  // starts over.
  void setup();

  // An interceptor's report: becomes a TKADREvent of this network for the shared
  // TrakelleAdRevenue (nothing happens before TrakelleAdRevenue::start()).
  void logEventWithName(const std::optional<std::string>& actionName, const std::optional<std::string>& type,
                        const std::optional<Value>& parameters, const std::optional<TKSDKError>& error);

  // Forwarding.
  bool conformsToProtocol(std::string_view protocol) const override;
  bool respondsToSelector(std::string_view selector) const override;
  std::optional<Value> performSelector(std::string_view selector, const TKADRArguments& arguments) override;

 protected:
  // Callbacks a subclass handles itself instead of forwarding them; none by default.
  virtual bool handlesSelectorItself(std::string_view selector) const;
  virtual std::optional<Value> performOwnSelector(std::string_view selector, const TKADRArguments& arguments);

 private:
  std::vector<std::weak_ptr<TKADRCallbackReceiver>> targets() const;
  // Adopts the protocol for every wrapper of this class; false when they already did.
  bool adoptProtocol(const std::string& protocol);

  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<TKADRCallbackReceiver>> delegates_;
  std::vector<std::shared_ptr<TKADRDelegate>> underlyingDelegates_;
  std::weak_ptr<TKADRCallbackReceiver> owner_;
};

}  // namespace trakelle
