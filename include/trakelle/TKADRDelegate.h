#pragma once

#include "trakelle/Export.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "trakelle/TKADRObject.h"

namespace trakelle {

class TKADRWrapper;
class TKSDKError;

// The base of interceptors: objects that implement one ad-network delegate protocol and
// report the callbacks they see through their wrapper.
class TRAKELLE_API TKADRDelegate : public TKADRObject {
 public:
  explicit TKADRDelegate(std::weak_ptr<TKADRWrapper> wrapper = {});

  std::shared_ptr<TKADRWrapper> wrapper() const;
  void setWrapper(std::weak_ptr<TKADRWrapper> wrapper);

  // The delegate protocol this interceptor implements; the wrapper uses it only for an
  // owner that adopts the same protocol.
  virtual std::string interceptedProtocol() const = 0;
  // The event type its reports carry.
  virtual std::string adNetworkEventType() const = 0;

  // Reports a callback: actionName says which one ("DidTrackImpression", ...).
  void logEventWithName(const std::optional<std::string>& actionName, const std::optional<Value>& parameters,
                        const std::optional<TKSDKError>& error);

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<TKADRWrapper> wrapper_;
};

}  // namespace trakelle
