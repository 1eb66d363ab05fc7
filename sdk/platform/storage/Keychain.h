#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/Value.h"

namespace trakelle {

// The platform's status codes, with the platform's numbers: callers log them and compare
// them with what the phone's keychain would have answered.
using KeychainStatus = std::int32_t;
inline constexpr KeychainStatus errSecSuccess = 0;
inline constexpr KeychainStatus errSecIO = -36;               // the store cannot be read or written
inline constexpr KeychainStatus errSecParam = -50;            // the request itself is unusable
inline constexpr KeychainStatus errSecNotAvailable = -25291;  // no keychain to open
inline constexpr KeychainStatus errSecDuplicateItem = -25299;
inline constexpr KeychainStatus errSecItemNotFound = -25300;
inline constexpr KeychainStatus errSecDecode = -26275;  // the store's content is not a keychain
inline constexpr KeychainStatus errSecMissingEntitlement = -34018;

// When an item may be read. Only the "this device only" kinds make sense on a keychain that
// never leaves the device, but items written by other software may carry any of them.
enum class KeychainAccessibility {
  WhenUnlocked,
  AfterFirstUnlock,
  Always,
  WhenPasscodeSetThisDeviceOnly,
  WhenUnlockedThisDeviceOnly,
  AfterFirstUnlockThisDeviceOnly,
  AlwaysThisDeviceOnly,
};

// The platform's short attribute values ("cku", "dku", ...), which is also how items store it.
std::string_view toString(KeychainAccessibility accessibility);
std::optional<KeychainAccessibility> keychainAccessibilityFromString(std::string_view text);

// A generic-password item. Service and account identify it; everything else is payload.
struct KeychainItem {
  std::string service;
  Value::Data account;
  Value::Data generic;
  KeychainAccessibility accessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
  Value::Data data;
};

// Selects the item of a service and account; with an accessibility, only when the item has it.
struct KeychainQuery {
  std::string service;
  Value::Data account;
  std::optional<KeychainAccessibility> accessibility;
};

// What an update changes; absent parts stay as they are.
struct KeychainChanges {
  std::optional<Value::Data> data;
  std::optional<KeychainAccessibility> accessibility;
};

// Generic-password items of one app, kept in a property-list file under the device-level
// directory, so they outlive the app's container as the phone's keychain outlives a
// reinstall. Each app (access group) has its own file; items never mix between apps that
// share the device directory.
//
// Every call reads the file afresh, so other processes of the app see each change at once.
// Changes take an exclusive lock (flock on a lock file beside the store), read, change and
// write the file atomically (0600, directory 0700): concurrent writers in any number of
// processes never lose each other's items, and a crash leaves the old or the new store.
//
// Failures are status codes, never a pretend "not found": a store that exists but cannot be
// read answers errSecIO, one that is not a keychain errSecDecode, and a change that could
// not be written errSecIO. A damaged store is never overwritten, so nothing in it is lost.
//
// The methods are virtual so that tests can stand in a keychain that answers any status.
class Keychain {
 public:
  // Follows the platform registry: the store of the main bundle's identifier inside the
  // current container's device directory, looked up on every call.
  Keychain();
  // A fixed store: `directory`/<accessGroup>.plist.
  Keychain(std::string directory, std::string accessGroup);
  virtual ~Keychain() = default;
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // errSecDuplicateItem when the service and account already have an item.
  virtual KeychainStatus add(const KeychainItem& item);
  // The value of the matching item in *data (when asked for).
  virtual KeychainStatus copyMatching(const KeychainQuery& query, Value::Data* data);
  virtual KeychainStatus update(const KeychainQuery& query, const KeychainChanges& changes);
  virtual KeychainStatus remove(const KeychainQuery& query);

  // The store file these calls use right now.
  std::string storePath() const;

 private:
  std::optional<std::string> directory_;
  std::optional<std::string> accessGroup_;
};

}  // namespace trakelle
