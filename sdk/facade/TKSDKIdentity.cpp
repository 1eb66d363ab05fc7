#include "facade/TKSDKIdentity.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKDateFormatting.h"
#include "device/TKSDKDevice.h"
#include "platform/time/Clock.h"
#include "platform/storage/Container.h"
#include "platform/dispatch/DispatchOnce.h"
#include "platform/io/FileSystem.h"
#include "platform/data/Format.h"
#include "platform/base/Platform.h"
#include "storage/TKSDKKeychainProtocol.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "storage/TrakelleKeychainWrapper.h"

namespace trakelle {

namespace {

constexpr std::string_view kZeroVendorId = "00000000-0000-0000-0000-000000000000";
constexpr std::size_t kUidDigits = 7;

// The values that never change while the process runs. A reset of the client keeps them:
// the installation is the same.
struct ProcessIdentity {
  DispatchOnce uidOnce;
  std::string uid;
  DispatchOnce originalUidOnce;
  std::string originalUid;
  DispatchOnce installDateOnce;
  double installDate = 0;
  // Whether the next process finds the same UID: false where it rests on "now" (no
  // directory to date the install by) or on random digits, until the keychain keeps it.
  std::atomic<bool> uidKept{true};
  bool installDateKept = true;
};

ProcessIdentity& processIdentity() {
  // Never deleted, so no destructor runs at exit while another thread may still be reading the
  // values.
  static auto* identity = new ProcessIdentity();  // used until exit, from any thread
  return *identity;
}

std::string randomUUIDString() {
  std::random_device device;
  std::mt19937_64 generator(device());
  std::uniform_int_distribution<unsigned> nibble(0, 15);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    unsigned value = nibble(generator);
    if (i == 12) value = 4;                // version 4
    if (i == 16) value = 8 | (value & 3);  // variant 1
    text += kHex[value];
  }
  return text;
}

bool isEmptyText(const std::optional<std::string>& text) { return !text || text->empty(); }

// What this client writes as a UID: the install's milliseconds (up to 16 digits reach far
// past any real date), a hyphen, and at most seven digits of the vendor id.
bool hasUidForm(std::string_view text) {
  const auto hyphen = text.find('-');
  if (hyphen == std::string_view::npos || hyphen == 0 || hyphen > 16) return false;
  const auto digits = text.substr(hyphen + 1);
  if (digits.size() > kUidDigits) return false;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(hyphen), isDigit) &&
         std::all_of(digits.begin(), digits.end(), isDigit);
}

// Keychain items holding the UID of the installation whose store could not keep the mark.
std::string launchMarkKey(TKSDKIdentity::LaunchMark mark) {
  return mark == TKSDKIdentity::LaunchMark::firstLaunch ? "KCTrakelleFirstLaunchUID" : "KCTrakelleSearchAdsUID";
}
// The UID of the installation whose store could not keep the reinstall counter: the
// counter in the keychain is that installation's own.
constexpr const char* kCounterOwnerKey = "KCTrakelleRICounterUID";
// The UID itself, where nothing in the container dates the install: the next start could
// not derive it again.
constexpr const char* kStandInUidKey = "KCTrakelleStandInUID";
// Which container the stand-in UID was kept for: deleting the app frees the disk and its
// container, and the next installation's new container must not take the old UID.
constexpr const char* kStandInContainerKey = "KCTrakelleStandInContainer";

std::optional<std::string> containerIdentity() { return FileSystem::identity(Platform::container()->roots().app); }

}  // namespace

TKSDKIdentity::TKSDKIdentity(std::shared_ptr<TKSDKStorageProtocol> storage,
                             std::shared_ptr<TKSDKKeychainProtocol> keychain)
    : storage_(std::move(storage)), keychain_(std::move(keychain)) {}

// Picks the first seven decimal digits and skips letters and hyphens: "1A2B3C4D-5E6F-7A..." gives
// "1234567". A source with fewer digits gives a shorter result, and a missing vendor id gives just
// "1". The all-zero id would yield the same digits on every device, so random ones replace it.
std::string TKSDKIdentity::uidDigits(const std::optional<std::string>& vendorId) {
  std::string source = vendorId ? *vendorId : std::string("1");
  if (source == kZeroVendorId) source = randomUUIDString();
  std::string digits;
  for (char c : source) {
    if (c >= '0' && c <= '9') digits += c;
    if (digits.size() == kUidDigits) break;
  }
  return digits;
}

double TKSDKIdentity::installDate() {
  auto& process = processIdentity();
  process.installDateOnce([&] {
    // The directory's birth time where the file system keeps one; its last status change
    // otherwise, which for a directory the app never renames is as good as fixed.
    const auto created = FileSystem::creationTime(Platform::container()->libraryDirectory());
    process.installDateKept = created.has_value();
    process.installDate = created.value_or(Platform::clock()->now());
  });
  return process.installDate;
}

std::string TKSDKIdentity::getTrakelleUID() {
  const double milliseconds = installDate() * 1000.0;
  auto& process = processIdentity();
  process.uidOnce([&] {
    if (auto stored = storage_->stringForKey(TKSDKStorageKey::UserId); !isEmptyText(stored)) {
      process.uid = std::move(*stored);
      return;
    }
    const auto vendorId = TKSDKDevice::identifierForVendor();
    process.uidKept = process.installDateKept && vendorId != kZeroVendorId;
    process.uid = formatString("%0.0f-%@", milliseconds, uidDigits(vendorId));
    // An earlier start that could not date the install kept its UID in the keychain, and
    // the keychain's marks name it: this is that installation, whether or not its
    // directory can be dated by now.
    const auto standIn = keptStandInUid();
    if (!isEmptyText(standIn)) {
      process.uid = *standIn;
      process.uidKept = true;
    }
    // Stored, it would replace the installation's own id once the store reads again.
    if (!storage_->isReadable()) return;
    storage_->setString(process.uid, TKSDKStorageKey::UserId);
    storage_->save();
    // Once the store holds it, the store alone carries it, as after a normal install.
    if (!isEmptyText(standIn) && storage_->synchronize()) forgetStandInUid();
  });
  return process.uid;
}

std::optional<std::string> TKSDKIdentity::keptStandInUid() {
  if (!keychain_) return std::nullopt;
  KeychainStatus status = errSecSuccess;
  auto standIn = keychain_->stringForKey(kStandInUidKey, &status);
  if (status == errSecDecode || (!isEmptyText(standIn) && !hasUidForm(*standIn))) {
    // The keychain is outside this process's hands: what it holds goes into every request
    // as the UID, so only what this client could have written is taken, and anything else
    // is removed so that a later start does not trip over it again.
    tklog("[START] The keychain's stand-in UID is not one this client writes (%zu bytes): removed",
          standIn ? standIn->size() : std::size_t{0});
    forgetStandInUid();
    return std::nullopt;
  }
  if (isEmptyText(standIn)) return std::nullopt;
  const auto keptFor = keychain_->stringForKey(kStandInContainerKey);
  if (const auto container = containerIdentity(); !container || keptFor != container) {
    // The app was deleted and installed again: the old container went, and with it the
    // installation the UID was kept for.
    tklog("[START] The keychain's stand-in UID was kept for another container: removed");
    forgetStandInUid();
    return std::nullopt;
  }
  return standIn;
}

void TKSDKIdentity::forgetStandInUid() {
  keychain_->removeKey(kStandInUidKey);
  keychain_->removeKey(kStandInContainerKey);
}

std::string TKSDKIdentity::getOriginalTrakelleId() {
  auto& process = processIdentity();
  // The counters are reconciled before the id is first fetched here. The guard is separate from
  // the one in getTrakelleUID(), so calling that from inside the block does not re-enter a running
  // guard. It also means one attempt per process: after an unreadable store or keychain, this
  // method tries again only in the next process.
  process.originalUidOnce([&] {
    resolveOriginalTrakelleID();
    process.originalUid = getTrakelleUID();
  });
  return process.originalUid;
}

void TKSDKIdentity::resolveOriginalTrakelleID() {
  const std::string keychainKey = TrakelleKeychainWrapper::kReinstallCounterKey;
  // A store that could not be read is not the empty store of a reinstalled app.
  if (!storage_->isReadable()) {
    tklog("Reinstall counter: storage not readable");
    return;
  }
  const auto stored = storage_->stringForKey(TKSDKStorageKey::ReInstallCounter);
  KeychainStatus status = errSecSuccess;
  const auto kept = keychain_->stringForKey(keychainKey, &status);
  // A keychain that cannot be read is not an empty one: guessing "fresh install" here
  // would overwrite the counter that a later, successful read would have found.
  if (status != errSecSuccess && status != errSecItemNotFound) {
    tklog("Reinstall counter: keychain not readable (%d)", status);
    return;
  }
  const bool storedEmpty = isEmptyText(stored);
  const bool keptEmpty = isEmptyText(kept);
  // Equal non-empty counters are one case of "both set": nothing to reconcile.
  if (!storedEmpty && !keptEmpty) return;
  if (storedEmpty && keptEmpty) {
    keychain_->setString("0", keychainKey);
    storage_->setInteger(0, TKSDKStorageKey::ReInstallCounter);
  } else if (storedEmpty && (remembersLaunchMark(LaunchMark::firstLaunch) || ownsKeptCounter())) {
    // This installation's own counter, which its store could not keep: not a reinstall.
    storage_->setInteger(std::strtoll(kept->c_str(), nullptr, 10), TKSDKStorageKey::ReInstallCounter);
  } else if (storedEmpty) {
    const auto count = std::strtoll(kept->c_str(), nullptr, 10) + 1;
    keychain_->setString(formatString("%li", count), keychainKey);
    storage_->setInteger(count, TKSDKStorageKey::ReInstallCounter);
  } else {
    keychain_->setString(*stored, keychainKey);
    resolveBackupInfo();
  }
  storage_->save();
  // A counter the store could not keep would be found missing by the next start of this
  // same installation and counted as a reinstall: the keychain says whose counter it is.
  if (storedEmpty && !storage_->synchronize() && keepsUid()) {
    keychain_->setString(getTrakelleUID(), kCounterOwnerKey);
  }
}

bool TKSDKIdentity::ownsKeptCounter() {
  const auto owner = keychain_->stringForKey(kCounterOwnerKey);
  return !isEmptyText(owner) && *owner == getTrakelleUID();
}

bool TKSDKIdentity::keepsUid() {
  const auto uid = getTrakelleUID();
  auto& process = processIdentity();
  if (process.uidKept.load()) return true;
  // The container first: a stand-in without it would be taken by no start.
  const auto container = containerIdentity();
  if (!keychain_ || !container || !keychain_->setString(*container, kStandInContainerKey) ||
      !keychain_->setString(uid, kStandInUidKey)) {
    return false;
  }
  process.uidKept.store(true);
  return true;
}

void TKSDKIdentity::keepLaunchMark(LaunchMark mark) {
  if (storage_->synchronize()) return;
  KeychainStatus status = errSecNotAvailable;
  const auto uid = getTrakelleUID();
  // An item naming a UID the next start will not derive again would never match: the UID
  // is kept with it, and where not even that can be, nothing is remembered, and the start
  // must not claim otherwise.
  if (!keepsUid()) {
    if (saidUnremembered_.exchange(true)) return;
    tklog(
        "[START] Neither the store nor this installation's UID can be kept: this installation cannot be "
        "remembered, and its next start is a first launch again");
    return;
  }
  if (keychain_ && keychain_->setString(uid, launchMarkKey(mark), &status)) {
    tklog("[START] The store could not be written; the keychain keeps this installation's %@",
          mark == LaunchMark::firstLaunch ? "first launch" : "search-ads launch");
    return;
  }
  if (saidUnremembered_.exchange(true)) return;
  tklog(
      "[START] Neither the store nor the keychain can be written (%d): this installation cannot be "
      "remembered, and its next start is a first launch again",
      status);
}

bool TKSDKIdentity::remembersLaunchMark(LaunchMark mark) {
  if (!keychain_) return false;
  const auto kept = keychain_->stringForKey(launchMarkKey(mark));
  return !isEmptyText(kept) && *kept == getTrakelleUID();
}

void TKSDKIdentity::resolveBackupInfo() {
  std::int64_t count = 0;
  if (const auto info = storage_->dictionaryForKey(TKSDKStorageKey::BackupInfo)) {
    // The first record gets 0 and each later one adds 1. A "cnt" that is not an integer counts as
    // -1, so it restarts at 0.
    if (const auto it = info->find("cnt"); it != info->end()) count = it->second.asInt64().value_or(-1) + 1;
  }
  const auto now = static_cast<std::int64_t>(std::llround(Platform::clock()->now()));
  storage_->setDictionary(Value::Dictionary{{"cnt", count}, {"ts", now}}, TKSDKStorageKey::BackupInfo);
}

std::string TKSDKIdentity::getInstallDate() {
  // The first text stored stays the answer, even if the directory's time reads differently in a
  // later process.
  if (auto stored = storage_->stringForKey(TKSDKStorageKey::InstallDate); !isEmptyText(stored)) return *stored;
  tklog("Installation detected");
  auto text = TKSDKDateFormatting::dateText(installDate());
  storage_->setString(text, TKSDKStorageKey::InstallDate);
  return text;
}

std::string TKSDKIdentity::getFirstLaunchDate() {
  auto date = storage_->stringForKey(TKSDKStorageKey::FirstLaunchDate);
  if (isEmptyText(date)) {
    date = TKSDKDateFormatting::dateText(Platform::clock()->now());
    tklog("Generate first launch date: %@", date);
    storage_->setString(date, TKSDKStorageKey::FirstLaunchDate);
    storage_->save();
  }
  tklog("First launch date: %@", date);
  // `date` holds a value here: it was either stored and non-empty or has just been generated.
  return *date;
}

std::string TKSDKIdentity::getVersionUpdateDate(const std::string& currentVersion,
                                                const std::string& currentUpdateDate) {
  const auto lastVersion = storage_->stringForKey(TKSDKStorageKey::LastVersion);
  tklog("Current cached application version: %@, new version: %@", lastVersion, currentVersion);
  if (lastVersion == currentVersion) {
    tklog("Use date3 from storage");
    return storage_->stringForKey(TKSDKStorageKey::Date3).value_or("");
  }
  tklog("First Trakelle SDK launch or new version detected");
  if (auto conversionData = storage_->dictionaryForKey(TKSDKStorageKey::ConversionData)) {
    (*conversionData)["is_first_launch"] = false;
    storage_->setDictionary(std::move(conversionData), TKSDKStorageKey::ConversionData);
  }
  storage_->setString(currentVersion, TKSDKStorageKey::LastVersion);
  storage_->setString(currentUpdateDate, TKSDKStorageKey::Date3);
  storage_->save();
  return currentUpdateDate;
}

double TKSDKIdentity::getTimePassedSinceLastLaunch() {
  const double previous = storage_->doubleForKey(TKSDKStorageKey::TimePassedSincePrevLaunch);
  const double now = Platform::clock()->now();
  // A date moved back makes the difference negative: no time is the truest value left, and
  // -1 already means the first launch.
  const double passed = previous > 0 ? std::max(0.0, std::round(now - previous)) : -1;
  storage_->setDouble(now, TKSDKStorageKey::TimePassedSincePrevLaunch);
  storage_->save();
  return passed;
}

}  // namespace trakelle
