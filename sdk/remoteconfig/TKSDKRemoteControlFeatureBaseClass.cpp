/*
 * Guards the isActive switch with a mutex and moves it in and out of an archived feature's fields.
 */
#include "remoteconfig/TKSDKRemoteControlFeatureBaseClass.h"

namespace trakelle {

bool TKSDKRemoteControlFeatureBaseClass::isActive() const {
  std::lock_guard lock(mutex_);
  return isActive_;
}

void TKSDKRemoteControlFeatureBaseClass::setIsActive(bool isActive) {
  std::lock_guard lock(mutex_);
  isActive_ = isActive;
}

void TKSDKRemoteControlFeatureBaseClass::encodeBase(Value::Dictionary& fields) const {
  fields["isActive"] = isActive();
}

void TKSDKRemoteControlFeatureBaseClass::decodeBase(const Value::Dictionary& fields) {
  // A missing field leaves the switch alone; a value asBool cannot read counts as true.
  if (const auto it = fields.find("isActive"); it != fields.end()) setIsActive(it->second.asBool().value_or(true));
}

}  // namespace trakelle
