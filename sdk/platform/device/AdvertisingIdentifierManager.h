#pragma once

#include <mutex>
#include <string>

namespace trakelle {

// The platform's advertising-identifier manager (ASIdentifierManager's shared manager).
// It gives the device's identifier only when the user lets apps track: from iOS 14 on when
// the tracking authorization (Platform::trackingAuthorization()) is "authorized", before
// that unless "Limit Ad Tracking" is on. Otherwise it gives the all-zero UUID, as the
// platform does.
//
// Device profile keys (Platform::device()), read when the manager is made:
//   "advertisingIdentifier"  string  the device's identifier; by default a UUID named from
//                                    /etc/machine-id, so it is stable on a machine and the
//                                    same for every app
//   "limitAdTracking"        bool    the pre-14 switch; false
class AdvertisingIdentifierManager {
 public:
  static constexpr std::string_view kZeroIdentifier = "00000000-0000-0000-0000-000000000000";

  AdvertisingIdentifierManager();
  AdvertisingIdentifierManager(const AdvertisingIdentifierManager&) = delete;
  AdvertisingIdentifierManager& operator=(const AdvertisingIdentifierManager&) = delete;

  // The manager's accessors. The identifier is uppercase UUID text.
  bool isAdvertisingTrackingEnabled() const;
  std::string advertisingIdentifier() const;

  // Which accessors the class answers (all by default); false stands for a stub class.
  bool answersSharedManager() const;
  bool answersTrackingEnabled() const;
  bool answersAdvertisingIdentifier() const;
  void setAnswersSharedManager(bool answers);
  void setAnswersTrackingEnabled(bool answers);
  void setAnswersAdvertisingIdentifier(bool answers);

  // Host and test side.
  void setIdentifier(std::string identifier);
  void setLimitAdTracking(bool limited);

 private:
  bool trackingAllowed() const;

  mutable std::mutex mutex_;
  std::string identifier_;
  bool limitAdTracking_ = false;
  bool answersSharedManager_ = true;
  bool answersTrackingEnabled_ = true;
  bool answersAdvertisingIdentifier_ = true;
};

}  // namespace trakelle
