/*
 * Keeps the user's answer to the tracking prompt and delivers it to whoever asked. A request made
 * before a decision is parked; setting a decided status empties the list and posts each completion
 * to the global queue, while later requests are answered from the stored status. One mutex covers
 * status and list, so no request slips between the two.
 */
#include "platform/device/TrackingAuthorization.h"

#include <memory>
#include <utility>

#include "platform/time/Clock.h"
#include "platform/device/Device.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Platform.h"

namespace trakelle {
namespace {

std::int64_t profileStatus() {
  const auto& profile = Platform::device()->profile();
  if (auto it = profile.find("trackingAuthorizationStatus"); it != profile.end()) {
    // A profile value that does not convert to an integer counts as absent.
    if (auto status = it->second.asInt64()) return *status;
  }
  return TrackingAuthorization::kNotDetermined;
}

}  // namespace

// The profile is read once, here; later changes to it do not reach this object.
TrackingAuthorization::TrackingAuthorization() : status_(profileStatus()) {}

std::int64_t TrackingAuthorization::trackingAuthorizationStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool TrackingAuthorization::answersStatusAccessor() const {
  std::lock_guard lock(mutex_);
  return answersStatusAccessor_;
}

void TrackingAuthorization::setAnswersStatusAccessor(bool answers) {
  std::lock_guard lock(mutex_);
  answersStatusAccessor_ = answers;
}

void TrackingAuthorization::requestTrackingAuthorization(Completion completion) {
  if (!completion) return;
  std::int64_t status;
  {
    std::lock_guard lock(mutex_);
    status = status_;
    if (status == kNotDetermined) {
      // Parked under the same lock that read the status. Otherwise a decision made in between
      // would miss this completion and leave it waiting for the next one.
      pending_.push_back(std::move(completion));
      return;
    }
  }
  // Carries the status read above, even if it changes before the completion runs.
  DispatchQueue::global()->async([completion = std::move(completion), status] { completion(status); });
}

std::size_t TrackingAuthorization::pendingRequestCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void TrackingAuthorization::setTrackingAuthorizationStatus(std::int64_t status) {
  std::vector<Completion> answered;
  {
    std::lock_guard lock(mutex_);
    status_ = status;
    // Swapping the list out answers each request once and lets the posting happen without the
    // lock. Going back to 0 leaves parked requests waiting: with two pending, 0 keeps both, then 3
    // sends 3 to each.
    if (status != kNotDetermined) answered.swap(pending_);
  }
  if (answered.empty()) return;
  const auto queue = DispatchQueue::global();
  for (auto& completion : answered) {
    queue->async([completion = std::move(completion), status] { completion(status); });
  }
}

void TrackingAuthorization::setTrackingAuthorizationStatusAfter(double delaySeconds, std::int64_t status) {
  const auto clock = Platform::clock();
  // The weak reference keeps a scheduled decision from extending this object's life; if it is gone
  // by then, nothing happens.
  clock->schedule(clock->uptime() + delaySeconds, [weak = weak_from_this(), status] {
    if (auto self = weak.lock()) self->setTrackingAuthorizationStatus(status);
  });
}

namespace {

struct AuthorizationSlot {
  std::mutex mutex;
  std::shared_ptr<TrackingAuthorization> current;
};

AuthorizationSlot& authorizationSlot() {
  static auto* slot = new AuthorizationSlot();  // used until exit, from any thread
  return *slot;
}

}  // namespace

std::shared_ptr<TrackingAuthorization> Platform::trackingAuthorization() {
  AuthorizationSlot& slot = authorizationSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.current) slot.current = std::make_shared<TrackingAuthorization>();
  return slot.current;
}

// Requests parked in the replaced object are not carried over to the new one. Null makes the next
// trackingAuthorization() call create a fresh object from the device profile.
void Platform::setTrackingAuthorization(std::shared_ptr<TrackingAuthorization> authorization) {
  AuthorizationSlot& slot = authorizationSlot();
  std::unique_lock lock(slot.mutex);
  slot.current.swap(authorization);
  lock.unlock();  // the replaced one is released outside the lock
}

}  // namespace trakelle
