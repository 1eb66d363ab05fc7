#pragma once

#include <mutex>

#include "platform/data/Value.h"

namespace trakelle {

// What every feature of a remote configuration shares: a switch the client can turn off
// while the configuration stays current.
class TKSDKRemoteControlFeatureBaseClass {
 public:
  TKSDKRemoteControlFeatureBaseClass() = default;
  TKSDKRemoteControlFeatureBaseClass(const TKSDKRemoteControlFeatureBaseClass& other) : isActive_(other.isActive()) {}
  TKSDKRemoteControlFeatureBaseClass& operator=(const TKSDKRemoteControlFeatureBaseClass&) = delete;
  virtual ~TKSDKRemoteControlFeatureBaseClass() = default;

  bool isActive() const;
  void setIsActive(bool isActive);

 protected:
  // The archived form's "isActive"; a subclass adds its own fields around it.
  void encodeBase(Value::Dictionary& fields) const;
  void decodeBase(const Value::Dictionary& fields);

 private:
  mutable std::mutex mutex_;
  bool isActive_ = true;
};

}  // namespace trakelle
