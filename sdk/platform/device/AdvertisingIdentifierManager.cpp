#include "platform/device/AdvertisingIdentifierManager.h"

#include <memory>

#include "platform/device/Device.h"
#include "platform/base/Platform.h"
#include "platform/device/TrackingAuthorization.h"

namespace trakelle {
namespace {

// Name-based UUID (version 8, SHA-256) of the machine id: the same on every run and for
// every app on the machine, as a phone's advertising identifier is until the user resets
// it. A machine without an id gets the all-zero identifier, which reads as "no tracking".
std::string machineIdentifier() {
  const auto machineId = Device::readMachineId();
  const auto uuid = machineId ? Device::nameBasedUuid("advertising-identifier\n" + *machineId) : std::nullopt;
  return uuid.value_or(std::string(AdvertisingIdentifierManager::kZeroIdentifier));
}

}  // namespace

AdvertisingIdentifierManager::AdvertisingIdentifierManager() {
  const auto& profile = Platform::device()->profile();
  const auto identifier = profile.find("advertisingIdentifier");
  const auto configured = identifier != profile.end() ? identifier->second.asString() : std::nullopt;
  identifier_ = configured ? *configured : machineIdentifier();
  if (auto limit = profile.find("limitAdTracking"); limit != profile.end()) {
    limitAdTracking_ = limit->second.asBool().value_or(false);
  }
}

bool AdvertisingIdentifierManager::trackingAllowed() const {
  if (Platform::device()->isOperatingSystemAtLeastVersion({14, 0, 0})) {
    return Platform::trackingAuthorization()->trackingAuthorizationStatus() == TrackingAuthorization::kAuthorized;
  }
  std::lock_guard lock(mutex_);
  return !limitAdTracking_;
}

bool AdvertisingIdentifierManager::isAdvertisingTrackingEnabled() const { return trackingAllowed(); }

std::string AdvertisingIdentifierManager::advertisingIdentifier() const {
  if (!trackingAllowed()) return std::string(kZeroIdentifier);
  std::lock_guard lock(mutex_);
  return identifier_;
}

bool AdvertisingIdentifierManager::answersSharedManager() const {
  std::lock_guard lock(mutex_);
  return answersSharedManager_;
}

bool AdvertisingIdentifierManager::answersTrackingEnabled() const {
  std::lock_guard lock(mutex_);
  return answersTrackingEnabled_;
}

bool AdvertisingIdentifierManager::answersAdvertisingIdentifier() const {
  std::lock_guard lock(mutex_);
  return answersAdvertisingIdentifier_;
}

void AdvertisingIdentifierManager::setAnswersSharedManager(bool answers) {
  std::lock_guard lock(mutex_);
  answersSharedManager_ = answers;
}

void AdvertisingIdentifierManager::setAnswersTrackingEnabled(bool answers) {
  std::lock_guard lock(mutex_);
  answersTrackingEnabled_ = answers;
}

void AdvertisingIdentifierManager::setAnswersAdvertisingIdentifier(bool answers) {
  std::lock_guard lock(mutex_);
  answersAdvertisingIdentifier_ = answers;
}

void AdvertisingIdentifierManager::setIdentifier(std::string identifier) {
  std::lock_guard lock(mutex_);
  identifier_ = std::move(identifier);
}

void AdvertisingIdentifierManager::setLimitAdTracking(bool limited) {
  std::lock_guard lock(mutex_);
  limitAdTracking_ = limited;
}

namespace {

struct ManagerSlot {
  std::mutex mutex;
  std::shared_ptr<AdvertisingIdentifierManager> current;
};

ManagerSlot& managerSlot() {
  static auto* slot = new ManagerSlot();  // used until exit, from any thread
  return *slot;
}

}  // namespace

std::shared_ptr<AdvertisingIdentifierManager> Platform::advertisingIdentifierManager() {
  ManagerSlot& slot = managerSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.current) slot.current = std::make_shared<AdvertisingIdentifierManager>();
  return slot.current;
}

void Platform::setAdvertisingIdentifierManager(std::shared_ptr<AdvertisingIdentifierManager> manager) {
  ManagerSlot& slot = managerSlot();
  std::unique_lock lock(slot.mutex);
  slot.current.swap(manager);
  lock.unlock();  // the replaced one is released outside the lock
}

}  // namespace trakelle
