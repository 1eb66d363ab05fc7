#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace trakelle {

class TKSDKKeychainProtocol;
class TKSDKStorageProtocol;

// Who this installation is and when things happened to it: the client's UID, the original
// UID behind the reinstall counter, the install, first-launch and version-update dates, and
// the time since the previous launch.
//
// The UID, the original UID and the raw install date are computed once per process (they
// never change while the app runs, and a reset of the client keeps them); the rest read
// and write the store on every call. Callable from any thread; the facade computes the
// once-per-process values on its queue while it is built, before any other caller can.
class TKSDKIdentity {
 public:
  TKSDKIdentity(std::shared_ptr<TKSDKStorageProtocol> storage, std::shared_ptr<TKSDKKeychainProtocol> keychain);

  std::string getTrakelleUID();
  std::string getOriginalTrakelleId();
  // Seconds since 1970: when the app's Library directory came to be.
  double installDate();
  // The stored install date text, stored on first use ("Installation detected").
  std::string getInstallDate();
  std::string getFirstLaunchDate();
  // date3: the stored one while the app version is unchanged, `currentUpdateDate` (stored)
  // when it changed.
  std::string getVersionUpdateDate(const std::string& currentVersion, const std::string& currentUpdateDate);
  // Whole seconds since the previous call's launch, -1 the first time; stores now.
  double getTimePassedSinceLastLaunch();

  // Reconciles the reinstall counter of the store with its keychain copy.
  void resolveOriginalTrakelleID();
  void resolveBackupInfo();

  // What marks the installation as launched, once per installation each.
  enum class LaunchMark { firstLaunch, searchAdsLaunch };
  // Called once the store holds `mark`: makes it outlast the process. The store's file is its
  // place; where that cannot be written, a keychain item naming this installation's UID
  // stands in, and where neither can, the start says so.
  void keepLaunchMark(LaunchMark mark);
  // Whether the keychain holds `mark` for this installation (an item of an earlier
  // installation, which the keychain outlives, names another UID).
  bool remembersLaunchMark(LaunchMark mark);

  // The UID an earlier start kept in the keychain, when it has the UID's form and was kept
  // for this very container; any other is removed.
  std::optional<std::string> keptStandInUid();

  // The UID's digit part: the digits of the vendor id (a random UUID's when the vendor id
  // is all zeros, "1" when there is none), at most seven.
  static std::string uidDigits(const std::optional<std::string>& vendorId);

 private:
  // Whether the next start finds this UID again: derived from what the container keeps, or
  // kept in the keychain here and now.
  bool keepsUid();
  void forgetStandInUid();
  // Whether the keychain's reinstall counter is this installation's own.
  bool ownsKeptCounter();

  std::shared_ptr<TKSDKStorageProtocol> storage_;
  std::shared_ptr<TKSDKKeychainProtocol> keychain_;
  std::atomic<bool> saidUnremembered_{false};
};

}  // namespace trakelle
