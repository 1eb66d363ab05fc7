/*
 * Answers each keychain call with a constant and looks at neither key nor value, so a read after a
 * write gives the same answer as before it. Where a call takes a status pointer, success is
 * reported through it as well.
 */
#include "storage/TKSDKmacOSKeychain.h"

namespace trakelle {

namespace {

// The status argument defaults to null in the class, so it is written only when the caller passed
// one.
void succeed(KeychainStatus* status) {
  if (status != nullptr) *status = errSecSuccess;
}

}  // namespace

double TKSDKmacOSKeychain::timeIntervalForKey(const std::string&, KeychainStatus* status) {
  succeed(status);
  return -2;
}

bool TKSDKmacOSKeychain::setTimeInterval(double, const std::string&, KeychainStatus* status) {
  succeed(status);
  return true;
}

std::optional<std::string> TKSDKmacOSKeychain::stringForKey(const std::string&, KeychainStatus* status) {
  succeed(status);
  return "0";
}

bool TKSDKmacOSKeychain::setString(const std::string&, const std::string&, KeychainStatus* status) {
  succeed(status);
  return true;
}

bool TKSDKmacOSKeychain::removeKey(const std::string&, KeychainStatus* status) {
  succeed(status);
  return true;
}

KeychainStatus TKSDKmacOSKeychain::migrateKeychainData() { return errSecSuccess; }

std::optional<Value::Data> TKSDKmacOSKeychain::dataForKey(const std::string&, KeychainStatus* status) {
  succeed(status);
  // One byte holding the character '0', the same content stringForKey gives, not a zero byte.
  return Value::Data{'0'};
}

bool TKSDKmacOSKeychain::setData(const Value::Data&, const std::string&, KeychainStatus* status) {
  succeed(status);
  return true;
}

bool TKSDKmacOSKeychain::updateKey(const std::string&, const Value::Data&, KeychainStatus* status) {
  succeed(status);
  return true;
}

}  // namespace trakelle
