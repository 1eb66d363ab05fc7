/*
 * Supplies an advertising identifier and the rule for when it may be seen. The manager takes the
 * identifier from the device profile or derives it from the machine id, and each read passes
 * through trackingAllowed() first, giving the all-zero identifier when tracking is not allowed.
 * Platform holds one current manager, built on first request and replaceable, in a slot with its
 * own mutex. A second mutex inside the manager guards its fields.
 */
#include "platform/AdvertisingIdentifierManager.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "platform/Device.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "platform/TrackingAuthorization.h"

namespace trakelle {
namespace {

// Strips the line end that such files usually carry, so it does not change the hash: "abc\n" gives
// first 0 and last 2, hence "abc". Text of whitespace alone gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Name-based UUID (version 8, SHA-256) of the machine id: the same on every run and for
// every app on the machine, as a phone's advertising identifier is until the user resets
// it. A machine without an id gets the all-zero identifier, which reads as "no tracking".
std::string machineIdentifier() {
  // This prefix is part of the hashed name, so changing it would change the identifier of every
  // machine.
  std::string name = "advertising-identifier\n";
  bool found = false;
  // The first file with a non-blank id wins; a missing, unreadable or blank one moves on to the
  // next.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto bytes = FileSystem::readFile(path)) {
      if (auto id = trimmed(*bytes); !id.empty()) {
        name += id;
        found = true;
        break;
      }
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!found || EVP_Digest(name.data(), name.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length < 16) {
    return std::string(AdvertisingIdentifierManager::kZeroIdentifier);
  }
  // These two lines set the UUID version and variant bits and keep the rest of the digest. A byte
  // 6 of 0x3C becomes 0x8C, and a byte 8 of 0xF5 becomes 0xB5.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x80);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string text;
  text.reserve(36);
  constexpr char kHex[] = "0123456789ABCDEF";
  // Uses the first 16 of the 32 digest bytes. Dashes before bytes 4, 6, 8 and 10 give groups of
  // 8-4-4-4-12 digits, 36 characters in all.
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace

AdvertisingIdentifierManager::AdvertisingIdentifierManager() {
  const auto& profile = Platform::device()->profile();
  const auto identifier = profile.find("advertisingIdentifier");
  // A profile entry that yields no string counts as absent, and the machine's identifier is used
  // instead.
  const auto configured = identifier != profile.end() ? identifier->second.asString() : std::nullopt;
  identifier_ = configured ? *configured : machineIdentifier();
  if (auto limit = profile.find("limitAdTracking"); limit != profile.end()) {
    // An entry that is present but not a boolean means false; without an entry the member keeps
    // its initial value.
    limitAdTracking_ = limit->second.asBool().value_or(false);
  }
}

bool AdvertisingIdentifierManager::trackingAllowed() const {
  // From system version 14 the authorization status alone decides and the limit flag is ignored;
  // before that, the flag alone decides.
  if (Platform::device()->isOperatingSystemAtLeastVersion({14, 0, 0})) {
    return Platform::trackingAuthorization()->trackingAuthorizationStatus() == TrackingAuthorization::kAuthorized;
  }
  std::lock_guard lock(mutex_);
  return !limitAdTracking_;
}

bool AdvertisingIdentifierManager::isAdvertisingTrackingEnabled() const { return trackingAllowed(); }

std::string AdvertisingIdentifierManager::advertisingIdentifier() const {
  // Asked before the lock is taken, because trackingAllowed() may lock the same mutex itself.
  if (!trackingAllowed()) return std::string(kZeroIdentifier);
  std::lock_guard lock(mutex_);
  return identifier_;
}

// This and the two flags after it are stored and reported independently. The manager does not
// apply them: advertisingIdentifier() gives the same answer whatever they hold.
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

// Replaces the stored identifier but does not lift the tracking rule: readers still get zeros
// while tracking is not allowed.
void AdvertisingIdentifierManager::setIdentifier(std::string identifier) {
  std::lock_guard lock(mutex_);
  identifier_ = std::move(identifier);
}

// Changes the outcome of trackingAllowed() on systems before version 14 only.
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
  static ManagerSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<AdvertisingIdentifierManager> Platform::advertisingIdentifierManager() {
  ManagerSlot& slot = managerSlot();
  std::lock_guard lock(slot.mutex);
  // The constructor runs with the slot locked, so two first callers cannot build two managers. It
  // must not ask for the current manager itself, or it would wait on this lock.
  if (!slot.current) slot.current = std::make_shared<AdvertisingIdentifierManager>();
  return slot.current;
}

// Callers that already fetched the old manager keep it through their own shared_ptr. Passing null
// empties the slot, and the next request builds a new manager from the profile.
void Platform::setAdvertisingIdentifierManager(std::shared_ptr<AdvertisingIdentifierManager> manager) {
  ManagerSlot& slot = managerSlot();
  std::unique_lock lock(slot.mutex);
  slot.current.swap(manager);
  lock.unlock();  // the replaced one is released outside the lock
}

}  // namespace trakelle
