/*
 * Resolves the SKAdNetwork class once, at construction, and gives the adapters guarded access to
 * it and to the store. The class pointer stays null when the lookup fails, so classResponds must
 * have answered true before an adapter calls through SKAdNetworkClass(). The store is held weakly:
 * once it is gone, a write is silently dropped.
 */
#include "skan/TKSDKSKAdNetworkBaseImpl.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/app/Runtime.h"
#include "platform/base/Platform.h"
#include "platform/device/Device.h"
#include "privacy/TKSDKFrameworkLoader.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

TKSDKSKAdNetworkBaseImpl::TKSDKSKAdNetworkBaseImpl(std::weak_ptr<TKSDKStorageProtocol> storage,
                                                   std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), storage_(std::move(storage)), SKAdNetworkClass_(findClass()) {}

std::shared_ptr<SKAdNetwork> TKSDKSKAdNetworkBaseImpl::findClass() {
  // An app that links StoreKit has the class from launch on.
  auto network = Platform::skAdNetwork();
  if (Platform::runtime().hasClass(SKAdNetwork::kClassName)) return network;
  // Otherwise the framework may still be on the phone, only not loaded.
  if (TKSDKFrameworkLoader::loadClass(SKAdNetwork::kFramework, SKAdNetwork::kClassName)) return network;
  tklog("[SKAd] SKAdNetwork class not found: conversion values cannot reach the platform\n");
  return nullptr;
}

bool TKSDKSKAdNetworkBaseImpl::classResponds(std::string_view selector) const {
  // The null test comes first, so a process without the class answers false for every selector,
  // and callers end up on the same path as for a missing selector.
  return SKAdNetworkClass_ && SKAdNetworkClass_->respondsToSelector(selector);
}

bool TKSDKSKAdNetworkBaseImpl::systemAtLeast(const OperatingSystemVersion& version) {
  return Platform::device()->isOperatingSystemAtLeastVersion(version);
}

void TKSDKSKAdNetworkBaseImpl::storeConversionValue(std::int64_t value) const {
  // The store is locked for this one call only, so the adapter never extends its lifetime.
  if (auto storage = storage_.lock()) storage->setSKConversionValue(value);
}

void TKSDKSKAdNetworkBaseImpl::storeError(const std::string& description) const {
  if (auto storage = storage_.lock()) storage->setPreviousSKError(description);
}

TKSDKError TKSDKSKAdNetworkBaseImpl::errorFrom(const SKAdNetwork::Error& error) {
  return TKSDKError::errorWithDomain(SKAdNetwork::kErrorDomain, error.code, std::nullopt, error.localizedDescription,
                                     nullptr);
}

}  // namespace trakelle
