#include "platform/storage/Keychain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/app/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Immortal.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "platform/base/SystemLog.h"

namespace trakelle {

namespace {

constexpr std::string_view kLogSubsystem = "com.trakelle.platform";
constexpr std::string_view kLogCategory = "Keychain";
constexpr std::string_view kDirectoryName = "Keychain";
constexpr std::string_view kUnknownGroup = "unknown.bundle";
constexpr std::int64_t kStoreVersion = 1;
// A store holds a handful of small items (a counter, a date): well under a kilobyte. A file
// far larger is not one this keychain wrote and is not read into memory.
constexpr std::size_t kMaxStoreBytes = 1u << 20;

struct AccessibilityName {
  KeychainAccessibility accessibility;
  std::string_view name;
};
constexpr std::array<AccessibilityName, 7> kAccessibilityNames{{
    {KeychainAccessibility::WhenUnlocked, "ak"},
    {KeychainAccessibility::AfterFirstUnlock, "ck"},
    {KeychainAccessibility::Always, "dk"},
    {KeychainAccessibility::WhenPasscodeSetThisDeviceOnly, "akpu"},
    {KeychainAccessibility::WhenUnlockedThisDeviceOnly, "aku"},
    {KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, "cku"},
    {KeychainAccessibility::AlwaysThisDeviceOnly, "dku"},
}};

void logError(const std::string& line) {
  if (auto log = Platform::systemLog()) log->write(kLogSubsystem, kLogCategory, SystemLogLevel::Error, line);
}

// Holds the store's exclusive lock for as long as it lives. The lock is on a file of its
// own because the store file is replaced by every write, and a lock on a replaced file would
// guard nothing.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return;
    int result;
    do {
      result = ::flock(fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Store {
  KeychainStatus status = errSecSuccess;
  std::vector<KeychainItem> items;
};

const Value::Data* dataEntry(const Value::Dictionary& dictionary, std::string_view key) {
  const auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : it->second.getIf<Value::Data>();
}

std::optional<KeychainItem> decodeItem(const Value& value) {
  const auto* dictionary = value.getIf<Value::Dictionary>();
  if (dictionary == nullptr) return std::nullopt;
  const auto service = dictionary->find("svce");
  const auto accessibility = dictionary->find("pdmn");
  const auto* account = dataEntry(*dictionary, "acct");
  const auto* generic = dataEntry(*dictionary, "gena");
  const auto* data = dataEntry(*dictionary, "v_Data");
  if (service == dictionary->end() || !service->second.isString() || accessibility == dictionary->end() ||
      !accessibility->second.isString() || account == nullptr || generic == nullptr || data == nullptr) {
    return std::nullopt;
  }
  const auto kind = keychainAccessibilityFromString(*accessibility->second.getIf<std::string>());
  if (!kind) return std::nullopt;
  return KeychainItem{*service->second.getIf<std::string>(), *account, *generic, *kind, *data};
}

Value encodeItem(const KeychainItem& item) {
  return Value::Dictionary{
      {"svce", item.service}, {"acct", item.account},
      {"gena", item.generic}, {"pdmn", std::string(toString(item.accessibility))},
      {"v_Data", item.data},
  };
}

Store load(const std::string& path) {
  std::error_code ec;
  const auto bytes = FileSystem::readFile(path, FileSystem::ReadPolicy{.maxBytes = kMaxStoreBytes}, &ec);
  if (!bytes) {
    // No file is an empty keychain; any other failure is the store's, not a missing item.
    if (ec == std::errc::no_such_file_or_directory) return {};
    logError("Cannot read " + path + ": " + ec.message());
    return {errSecIO, {}};
  }
  const auto decodeFailure = [&](const std::string& why) {
    logError("Keychain store " + path + " is damaged (" + why + "); it is left as it is");
    return Store{errSecDecode, {}};
  };
  const auto parsed = parsePropertyList(*bytes);
  if (!parsed) return decodeFailure(parsed.error()->message);
  const auto* root = parsed.value()->getIf<Value::Dictionary>();
  const Value* items = root != nullptr ? parsed.value()->find("items") : nullptr;
  if (items == nullptr || !items->isArray()) return decodeFailure("no item list");
  Store store;
  for (const auto& entry : *items->getIf<Value::Array>()) {
    auto item = decodeItem(entry);
    if (!item) return decodeFailure("an item lacks its attributes");
    store.items.push_back(std::move(*item));
  }
  return store;
}

std::shared_ptr<DispatchQueue> syncQueue() {
  static Immortal<std::shared_ptr<DispatchQueue>> queue(DispatchQueue::serial("com.trakelle.keychain.sync"));
  return *queue;
}

KeychainStatus save(const std::string& path, const std::vector<KeychainItem>& items) {
  Value::Array encoded;
  encoded.reserve(items.size());
  for (const auto& item : items) encoded.push_back(encodeItem(item));
  const auto bytes = toXmlPropertyList(Value::Dictionary{{"version", kStoreVersion}, {"items", std::move(encoded)}});
  if (!bytes) {
    logError("Cannot encode the keychain store: " + bytes.error()->message);
    return errSecIO;
  }
  // Whole on disk before the call returns, kill or not; made to survive a power cut right
  // after, on a queue of its own: the first launch's identifiers are written here, and the
  // app's start must not wait for the disk.
  if (auto ec = FileSystem::writeFileAtomically(path, *bytes.bytes(), 0600, FileSystem::Durability::deferred)) {
    logError("Cannot write " + path + ": " + ec.message());
    return errSecIO;
  }
  syncQueue()->async([path] {
    if (auto ec = FileSystem::syncFileAndDirectory(path)) logError("Cannot sync " + path + ": " + ec.message());
  });
  return errSecSuccess;
}

bool matches(const KeychainItem& item, const KeychainQuery& query) {
  return item.service == query.service && item.account == query.account &&
         (!query.accessibility || item.accessibility == *query.accessibility);
}

// Runs `change` on the current items under the store's lock and writes them back when it
// answers success. The change answers a status and leaves the items alone on failure.
KeychainStatus modify(const std::string& path,
                      const std::function<KeychainStatus(std::vector<KeychainItem>&)>& change) {
  const auto slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  if (auto ec = FileSystem::createDirectories(directory, 0700)) {
    logError("Cannot create " + directory + ": " + ec.message());
    return errSecIO;
  }
  StoreLock lock(path + ".lock");
  if (!lock.held()) {
    logError("Cannot lock " + path);
    return errSecIO;
  }
  // Under the lock no other writer is between its temporary file and the rename, so any
  // temporary file of this store belongs to a writer that was killed.
  if (const auto removed = FileSystem::removeAbandonedWrites(path); removed > 0) {
    if (auto log = Platform::systemLog()) {
      log->write(kLogSubsystem, kLogCategory, SystemLogLevel::Info,
                 "Removed " + std::to_string(removed) + " unfinished write(s) of " + path);
    }
  }
  auto store = load(path);
  if (store.status != errSecSuccess) return store.status;
  const KeychainStatus status = change(store.items);
  if (status != errSecSuccess) return status;
  return save(path, store.items);
}

}  // namespace

std::string_view toString(KeychainAccessibility accessibility) {
  for (const auto& entry : kAccessibilityNames) {
    if (entry.accessibility == accessibility) return entry.name;
  }
  return {};
}

std::optional<KeychainAccessibility> keychainAccessibilityFromString(std::string_view text) {
  for (const auto& entry : kAccessibilityNames) {
    if (entry.name == text) return entry.accessibility;
  }
  return std::nullopt;
}

Keychain::Keychain() = default;

Keychain::Keychain(std::string directory, std::string accessGroup)
    : directory_(std::move(directory)), accessGroup_(std::move(accessGroup)) {}

std::string Keychain::storePath() const {
  const std::string directory =
      directory_ ? *directory_ : FileSystem::join(Platform::container()->deviceDirectory(), kDirectoryName);
  std::optional<std::string> group = accessGroup_;
  if (!group) group = Platform::mainBundle()->bundleIdentifier();
  // The group names a file, so it must not be able to point anywhere else.
  if (!group || !Container::isValidGroupIdentifier(*group)) group = std::string(kUnknownGroup);
  return FileSystem::join(directory, *group + ".plist");
}

KeychainStatus Keychain::add(const KeychainItem& item) {
  return modify(storePath(), [&](std::vector<KeychainItem>& items) {
    const KeychainQuery key{item.service, item.account, std::nullopt};
    for (const auto& existing : items) {
      if (matches(existing, key)) return errSecDuplicateItem;
    }
    items.push_back(item);
    return errSecSuccess;
  });
}

KeychainStatus Keychain::copyMatching(const KeychainQuery& query, Value::Data* data) {
  // Writes replace the file in one rename, so a read needs no lock to see a whole store.
  auto store = load(storePath());
  if (store.status != errSecSuccess) return store.status;
  for (auto& item : store.items) {
    if (!matches(item, query)) continue;
    if (data != nullptr) *data = std::move(item.data);
    return errSecSuccess;
  }
  return errSecItemNotFound;
}

KeychainStatus Keychain::update(const KeychainQuery& query, const KeychainChanges& changes) {
  return modify(storePath(), [&](std::vector<KeychainItem>& items) {
    KeychainStatus status = errSecItemNotFound;
    for (auto& item : items) {
      if (!matches(item, query)) continue;
      if (changes.data) item.data = *changes.data;
      if (changes.accessibility) item.accessibility = *changes.accessibility;
      status = errSecSuccess;
    }
    return status;
  });
}

KeychainStatus Keychain::remove(const KeychainQuery& query) {
  return modify(storePath(), [&](std::vector<KeychainItem>& items) {
    const auto before = items.size();
    std::erase_if(items, [&](const KeychainItem& item) { return matches(item, query); });
    return items.size() == before ? errSecItemNotFound : errSecSuccess;
  });
}

namespace {
std::mutex gKeychainMutex;
std::shared_ptr<Keychain>& keychainSlot() {
  static Immortal<std::shared_ptr<Keychain>> slot;  // may still be asked for during exit
  return *slot;
}
}  // namespace

std::shared_ptr<Keychain> Platform::keychain() {
  std::lock_guard lock(gKeychainMutex);
  auto& slot = keychainSlot();
  if (!slot) slot = std::make_shared<Keychain>();
  return slot;
}

void Platform::setKeychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(gKeychainMutex);
  keychainSlot() = std::move(keychain);
}

}  // namespace trakelle
