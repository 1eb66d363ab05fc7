/*
 * Forwards ad events to a wrapper it holds weakly, so the wrapper's lifetime stays with its
 * owners.
 */
#include "trakelle/TKADRDelegate.h"

#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "trakelle/TKADRWrapper.h"

namespace trakelle {

TKADRDelegate::TKADRDelegate(std::weak_ptr<TKADRWrapper> wrapper) : wrapper_(std::move(wrapper)) {}

std::shared_ptr<TKADRWrapper> TKADRDelegate::wrapper() const {
  std::lock_guard lock(mutex_);
  return wrapper_.lock();
}

void TKADRDelegate::setWrapper(std::weak_ptr<TKADRWrapper> wrapper) {
  std::lock_guard lock(mutex_);
  wrapper_ = std::move(wrapper);
}

void TKADRDelegate::logEventWithName(const std::optional<std::string>& actionName,
                                     const std::optional<Value>& parameters, const std::optional<TKSDKError>& error) {
  // The mutex is released before the call, while owner keeps the wrapper alive; once the wrapper
  // has gone, events are dropped.
  if (auto owner = wrapper()) owner->logEventWithName(actionName, adNetworkEventType(), parameters, error);
}

}  // namespace trakelle
