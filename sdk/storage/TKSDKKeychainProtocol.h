#pragma once

#include <optional>
#include <string>

#include "platform/storage/Keychain.h"

namespace trakelle {

// The values that must survive the app's removal. Every operation can also hand back the
// keychain's status through `status`: errSecSuccess, errSecItemNotFound when there is no
// item, or the real failure. A caller that must tell "there is none" from "it could not be
// read" (the reinstall counter, the install date) asks for it; the plain answers read a
// missing item and a failed read alike, as nil, no data or 0.
class TKSDKKeychainProtocol {
 public:
  virtual ~TKSDKKeychainProtocol() = default;

  // The first 8 bytes of the item as a double (fewer bytes read as the bytes present and
  // zeros for the rest); 0 without an item.
  virtual double timeIntervalForKey(const std::string& key, KeychainStatus* status = nullptr) = 0;
  // True once the value is stored.
  virtual bool setTimeInterval(double value, const std::string& key, KeychainStatus* status = nullptr) = 0;
  // The item as UTF-8 text; nothing without an item (or when it is not UTF-8: errSecDecode).
  virtual std::optional<std::string> stringForKey(const std::string& key, KeychainStatus* status = nullptr) = 0;
  // True once the value is stored.
  virtual bool setString(const std::string& value, const std::string& key, KeychainStatus* status = nullptr) = 0;
  // True when an item was deleted.
  virtual bool removeKey(const std::string& key, KeychainStatus* status = nullptr) = 0;
  // Moves items written by older clients to the current accessibility; the status to log.
  virtual KeychainStatus migrateKeychainData() = 0;
};

}  // namespace trakelle
