#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace trakelle {

// The platform's tracking-authorization manager (ATTrackingManager): the user's answer to
// the "allow tracking" prompt. Whether the class exists on the running OS is the business
// of SystemFrameworks; this is the state behind it, which the host or a test sets.
//
// The initial status is the device profile's "trackingAuthorizationStatus" (an integer
// 0-3) when it has one, else "not determined" (0).
class TrackingAuthorization : public std::enable_shared_from_this<TrackingAuthorization> {
 public:
  // The platform's values.
  static constexpr std::int64_t kNotDetermined = 0;
  static constexpr std::int64_t kRestricted = 1;
  static constexpr std::int64_t kDenied = 2;
  static constexpr std::int64_t kAuthorized = 3;

  using Completion = std::function<void(std::int64_t status)>;

  TrackingAuthorization();
  TrackingAuthorization(const TrackingAuthorization&) = delete;
  TrackingAuthorization& operator=(const TrackingAuthorization&) = delete;

  // The class's status accessor.
  std::int64_t trackingAuthorizationStatus() const;
  // Whether the class answers the status accessor at all (false: a stub class without it).
  bool answersStatusAccessor() const;
  void setAnswersStatusAccessor(bool answers);

  // The app shows the prompt. The completion runs on the global queue with the status: at
  // once when the user has already decided, otherwise once a decision is set below.
  void requestTrackingAuthorization(Completion completion);
  // Prompts shown and not yet answered.
  std::size_t pendingRequestCount() const;

  // The user decides (or changes the setting later). A decided status (not 0) answers
  // every pending prompt.
  void setTrackingAuthorizationStatus(std::int64_t status);
  // The same, `delaySeconds` from now on Platform::clock(): a manual clock's advance()
  // applies it on the advancing thread, so the new status is in place when advance returns.
  // Only an authorization held by a shared_ptr (as the registry holds it) can schedule.
  void setTrackingAuthorizationStatusAfter(double delaySeconds, std::int64_t status);

 private:
  mutable std::mutex mutex_;
  std::int64_t status_;
  bool answersStatusAccessor_ = true;
  std::vector<Completion> pending_;
};

}  // namespace trakelle
