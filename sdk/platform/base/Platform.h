#pragma once

#include <memory>

namespace trakelle {

class AdAttributionKit;
class AdServicesAttribution;
class AdvertisingIdentifierManager;
class Bundle;
class Clock;
class Container;
class Device;
class Keychain;
class NotificationCenter;
class Runtime;
class SKAdNetwork;
class SystemFrameworks;
class SystemLog;
class TrackingAuthorization;
class UserDefaults;

// The process-wide operating-system services. Each accessor is thread-safe and returns
// the real Linux implementation unless a test (or a host) has put another in its place;
// replacing one is meant to happen before the facade is built. Passing nullptr restores
// the default.
//
// Each service defines its own pair of accessors in its own source file, so a service
// and its registry slot live and change together.
class Platform {
 public:
  static std::shared_ptr<Clock> clock();
  static void setClock(std::shared_ptr<Clock> clock);

  static std::shared_ptr<Bundle> mainBundle();
  static void setMainBundle(std::shared_ptr<Bundle> bundle);

  static std::shared_ptr<Container> container();
  static void setContainer(std::shared_ptr<Container> container);

  static std::shared_ptr<Keychain> keychain();
  static void setKeychain(std::shared_ptr<Keychain> keychain);

  static std::shared_ptr<Device> device();
  static void setDevice(std::shared_ptr<Device> device);

  static std::shared_ptr<SystemLog> systemLog();
  static void setSystemLog(std::shared_ptr<SystemLog> log);

  // The app's standard defaults; by default the store of the current container and main
  // bundle (a test that moves the container gets the store of the new one).
  static std::shared_ptr<UserDefaults> standardUserDefaults();
  static void setStandardUserDefaults(std::shared_ptr<UserDefaults> defaults);

  // The optional advertising and tracking frameworks: which exist on the running OS, and
  // the state behind each (status, identifier, token, errors), set by the host or a test.
  static std::shared_ptr<SystemFrameworks> systemFrameworks();
  static void setSystemFrameworks(std::shared_ptr<SystemFrameworks> frameworks);

  static std::shared_ptr<TrackingAuthorization> trackingAuthorization();
  static void setTrackingAuthorization(std::shared_ptr<TrackingAuthorization> authorization);

  static std::shared_ptr<AdvertisingIdentifierManager> advertisingIdentifierManager();
  static void setAdvertisingIdentifierManager(std::shared_ptr<AdvertisingIdentifierManager> manager);

  static std::shared_ptr<AdServicesAttribution> adServicesAttribution();
  static void setAdServicesAttribution(std::shared_ptr<AdServicesAttribution> attribution);

  // The store's ad-network attribution class; replacing it registers the new one.
  static std::shared_ptr<SKAdNetwork> skAdNetwork();
  static void setSKAdNetwork(std::shared_ptr<SKAdNetwork> network);

  // The second ad-attribution framework of systems from 17.4 on.
  static std::shared_ptr<AdAttributionKit> adAttributionKit();
  static void setAdAttributionKit(std::shared_ptr<AdAttributionKit> kit);

  static Runtime& runtime();
  static NotificationCenter& notificationCenter();
};

}  // namespace trakelle
