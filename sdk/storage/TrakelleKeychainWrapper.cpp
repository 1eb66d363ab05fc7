/*
 * Keeps strings, doubles and raw bytes as keychain items, one for each key. Reads, writes and
 * removals first build the item with prepareForKeychain, and a key it rejects ends in errSecParam
 * before the keychain is asked. The typed getters decode what dataForKey returns, while the typed
 * setters go through store, which tries setData and then updateKey. migrateKeychainData works
 * apart from these: it looks for items under the old accessibility and moves them to the current
 * one.
 */
#include "storage/TrakelleKeychainWrapper.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/base/Platform.h"

namespace trakelle {

namespace {

static_assert(sizeof(double) == 8 && std::endian::native == std::endian::little,
              "time intervals are stored as the little-endian bytes of a double");

void report(KeychainStatus* out, KeychainStatus status) {
  if (out != nullptr) *out = status;
}

// Accessibility is part of the query: the migration passes the old one where the other callers
// pass the item's own.
KeychainQuery queryFor(const KeychainItem& item, std::optional<KeychainAccessibility> accessibility) {
  return KeychainQuery{item.service, item.account, accessibility};
}

}  // namespace

std::optional<KeychainItem> TrakelleKeychainWrapper::prepareForKeychain(const std::string& key) {
  // A key without a UTF-8 form would leave the query without an account, and a query that
  // names no item would reach every item of the app.
  if (!isValidUtf8(key)) return std::nullopt;
  KeychainItem item;
  item.service = kService;
  item.account.assign(key.begin(), key.end());
  item.generic = item.account;
  item.accessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
  return item;
}

std::optional<Value::Data> TrakelleKeychainWrapper::dataForKey(const std::string& key, KeychainStatus* status) {
  const auto item = prepareForKeychain(key);
  if (!item) {
    report(status, errSecParam);
    return std::nullopt;
  }
  Value::Data data;
  const KeychainStatus result = Platform::keychain()->copyMatching(queryFor(*item, item->accessibility), &data);
  report(status, result);
  // Whatever the keychain may have put in data is handed on only after success.
  if (result != errSecSuccess) return std::nullopt;
  return data;
}

bool TrakelleKeychainWrapper::setData(const Value::Data& data, const std::string& key, KeychainStatus* status) {
  auto item = prepareForKeychain(key);
  if (!item) {
    report(status, errSecParam);
    return false;
  }
  item->data = data;
  const KeychainStatus result = Platform::keychain()->add(*item);
  report(status, result);
  return result == errSecSuccess;
}

bool TrakelleKeychainWrapper::updateKey(const std::string& key, const Value::Data& data, KeychainStatus* status) {
  const auto item = prepareForKeychain(key);
  if (!item) {
    report(status, errSecParam);
    return false;
  }
  const KeychainStatus result =
      Platform::keychain()->update(queryFor(*item, item->accessibility), KeychainChanges{data, std::nullopt});
  report(status, result);
  return result == errSecSuccess;
}

bool TrakelleKeychainWrapper::store(const Value::Data& data, const std::string& key, KeychainStatus* status) {
  // Each attempt reports into its own local, so a failed add stays hidden when the update then
  // succeeds. The update is tried after any failed add, not just a duplicate. If the add fails
  // with errSecDuplicateItem and the update with errSecItemNotFound, the caller gets
  // errSecItemNotFound; after any other add failure, the caller gets that one.
  KeychainStatus added = errSecSuccess;
  if (setData(data, key, &added)) {
    report(status, errSecSuccess);
    return true;
  }
  KeychainStatus updated = errSecSuccess;
  if (updateKey(key, data, &updated)) {
    report(status, errSecSuccess);
    return true;
  }
  // The add's failure tells why unless it only found the item the update then missed.
  report(status, added == errSecDuplicateItem ? updated : added);
  return false;
}

double TrakelleKeychainWrapper::timeIntervalForKey(const std::string& key, KeychainStatus* status) {
  const auto data = dataForKey(key, status);
  // A failed read, a missing item and an empty item all give 0, as does a stored 0; status
  // separates the first two from the rest.
  if (!data || data->empty()) return 0;
  // Zero-filled because the item may be shorter than a double: four stored bytes fill the low half
  // and leave the high half zero. Bytes past the eighth are ignored.
  std::array<std::uint8_t, sizeof(double)> bytes{};
  std::copy_n(data->begin(), std::min(data->size(), bytes.size()), bytes.begin());
  return std::bit_cast<double>(bytes);
}

bool TrakelleKeychainWrapper::setTimeInterval(double value, const std::string& key, KeychainStatus* status) {
  // The bytes go out in memory order, so 1.0 is stored as 00 00 00 00 00 00 F0 3F, and
  // timeIntervalForKey reverses this with the same cast.
  const auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(double)>>(value);
  return store(Value::Data(bytes.begin(), bytes.end()), key, status);
}

std::optional<std::string> TrakelleKeychainWrapper::stringForKey(const std::string& key, KeychainStatus* status) {
  const auto data = dataForKey(key, status);
  if (!data) return std::nullopt;
  std::string text(data->begin(), data->end());
  // By now dataForKey has reported errSecSuccess, which the report below replaces.
  if (!isValidUtf8(text)) {
    // Something is there, so it must not read as "no item" and be written over unseen.
    report(status, errSecDecode);
    return std::nullopt;
  }
  return text;
}

bool TrakelleKeychainWrapper::setString(const std::string& value, const std::string& key, KeychainStatus* status) {
  return store(Value::Data(value.begin(), value.end()), key, status);
}

bool TrakelleKeychainWrapper::removeKey(const std::string& key, KeychainStatus* status) {
  const auto item = prepareForKeychain(key);
  if (!item) {
    report(status, errSecParam);
    return false;
  }
  const KeychainStatus result = Platform::keychain()->remove(queryFor(*item, item->accessibility));
  report(status, result);
  return result == errSecSuccess;
}

KeychainStatus TrakelleKeychainWrapper::migrateKeychainData() {
  static constexpr std::array<const char*, 1> kMigratedKeys{kReinstallCounterKey};
  const auto keychain = Platform::keychain();
  // Stays at success when there is nothing to migrate, so a second run after a completed migration
  // also answers success.
  KeychainStatus last = errSecSuccess;
  for (const char* key : kMigratedKeys) {
    const auto item = prepareForKeychain(key);
    if (!item) continue;
    const KeychainQuery legacy = queryFor(*item, KeychainAccessibility::AlwaysThisDeviceOnly);
    // No output buffer is passed, as only the item's presence under the old accessibility matters
    // here.
    const KeychainStatus found = keychain->copyMatching(legacy, nullptr);
    if (found == errSecItemNotFound) continue;
    if (found != errSecSuccess) {
      // An unreadable keychain is not "nothing to migrate": the caller logs the real status.
      last = found;
      continue;
    }
    // The changes carry no data, just the new accessibility, and a failed update becomes the
    // returned status.
    last =
        keychain->update(legacy, KeychainChanges{std::nullopt, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly});
  }
  return last;
}

}  // namespace trakelle
