/*
 * Swaps the platform's device services for fresh, adjustable ones during a test and supplies a
 * store that records status changes. Code under test reaches the services through the global
 * Platform registry, while the test changes the same objects through the phone's accessors.
 * Because the registry is global, a phone that ends hands nullptr to the slots and does not bring
 * back the services of a phone created before it.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/device/AdServicesAttribution.h"
#include "platform/device/AdvertisingIdentifierManager.h"
#include "platform/time/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Platform.h"
#include "platform/app/Runtime.h"
#include "platform/device/SystemFrameworks.h"
#include "platform/device/TrackingAuthorization.h"
#include "privacy/TKSDKAppTrackingTransparencyDataSource.h"
#include "privacy/TKSDKAppTrackingTransparencyDelegate.h"
#include "support/ScopedDevice.h"

namespace trakelle {

inline constexpr const char* kDeviceIdentifier = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

// A phone for one test: a device on `systemVersion`, a manual clock, the stock frameworks
// with nothing loaded yet, and fresh tracking, identifier and search-ads services. Every
// registry slot is put back afterwards.
class ScopedPhone {
 public:
  explicit ScopedPhone(std::string systemVersion, Value::Dictionary profile = {})
      : device_(withVersion(std::move(profile), std::move(systemVersion))),
        clock_(std::make_shared<ManualClock>()),
        frameworks_(std::make_shared<SystemFrameworks>()),
        authorization_(std::make_shared<TrackingAuthorization>()),
        manager_(std::make_shared<AdvertisingIdentifierManager>()),
        attribution_(std::make_shared<AdServicesAttribution>()) {
    // Classes registered by an earlier test would still be found by name, and a request would then
    // skip the loading that tests check for.
    Platform::runtime().reset();
    Platform::setClock(clock_);
    Platform::setSystemFrameworks(frameworks_);
    Platform::setTrackingAuthorization(authorization_);
    Platform::setAdvertisingIdentifierManager(manager_);
    Platform::setAdServicesAttribution(attribution_);
    manager_->setIdentifier(kDeviceIdentifier);
  }
  // Undoes the constructor in reverse order. The last reset drops the classes the test loaded, so
  // they don't reach the next one.
  ~ScopedPhone() {
    Platform::setAdServicesAttribution(nullptr);
    Platform::setAdvertisingIdentifierManager(nullptr);
    Platform::setTrackingAuthorization(nullptr);
    Platform::setSystemFrameworks(nullptr);
    Platform::setClock(nullptr);
    Platform::runtime().reset();
  }
  // A copy would clear the registry a second time, while the other phone is still in use.
  ScopedPhone(const ScopedPhone&) = delete;
  ScopedPhone& operator=(const ScopedPhone&) = delete;

  ManualClock& clock() const { return *clock_; }
  SystemFrameworks& frameworks() const { return *frameworks_; }
  TrackingAuthorization& authorization() const { return *authorization_; }
  const std::shared_ptr<TrackingAuthorization>& authorizationPointer() const { return authorization_; }
  AdvertisingIdentifierManager& manager() const { return *manager_; }
  AdServicesAttribution& attribution() const { return *attribution_; }

 private:
  static Value::Dictionary withVersion(Value::Dictionary profile, std::string systemVersion) {
    // Written last, so the constructor's version wins over one in the profile.
    profile["systemVersion"] = std::move(systemVersion);
    return profile;
  }

  // Declaration order counts: the device, with its version and profile, exists before the services
  // are created and outlives them.
  ScopedDevice device_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<SystemFrameworks> frameworks_;
  std::shared_ptr<TrackingAuthorization> authorization_;
  std::shared_ptr<AdvertisingIdentifierManager> manager_;
  std::shared_ptr<AdServicesAttribution> attribution_;
};

// Keeps the last status seen, as the facade does (-255 on a fresh installation), and
// records every report.
class StatusStore : public TKSDKAppTrackingTransparencyDelegate, public TKSDKAppTrackingTransparencyDataSource {
 public:
  std::int64_t previousTrackingAuthorizationStatus() override {
    std::lock_guard lock(mutex_);
    return previous_;
  }
  // The pair is recorded before the new status becomes the previous one: a first report of 3
  // stores {-255, 3}, and the next read returns 3.
  void didUpdateTrackingAuthorizationStatusFrom(std::int64_t oldStatus, std::int64_t newStatus) override {
    std::lock_guard lock(mutex_);
    reports_.emplace_back(oldStatus, newStatus);
    previous_ = newStatus;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  // Guards both fields against reports from another thread, which is also why reports() hands out
  // a copy.
  mutable std::mutex mutex_;
  std::int64_t previous_ = -255;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports_;
};

}  // namespace trakelle
