/*
 * Keeps key-value settings in memory and merges them into a property-list file that other
 * processes may also write. A write goes through setObject to store, which changes the map, marks
 * the key dirty and arms one delayed flush; persist later carries the dirty keys to the file and
 * brings foreign changes back. A registry of weak references lets open share one live store per
 * path, and synchronizeAll uses it to flush the stores still alive. Locks nest in the order
 * standard slot, registry, persistMutex_, mutex_, and any new code must keep to that order.
 */
#include "platform/storage/UserDefaults.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/storage/Container.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileSystem.h"
#include "platform/base/ForkGuard.h"
#include "platform/base/Immortal.h"
#include "platform/app/NotificationCenter.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "platform/base/SystemLog.h"

namespace trakelle {

namespace {

constexpr std::string_view kLogSubsystem = "com.trakelle.platform";
constexpr std::string_view kLogCategory = "UserDefaults";
constexpr std::string_view kPreferencesDirectory = "Library/Preferences";
constexpr std::string_view kGroupSuitePrefix = "group.";
// Keeps "<name>.plist" plus the temporary, lock and set-aside suffixes within a file name.
constexpr std::size_t kMaximumSuiteNameLength = 200;
// Deeper trees than this are not something the client stores; refusing them keeps the
// check (and the plist writer) off a deep recursion.
constexpr int kMaximumDepth = 256;

void logError(const std::string& line) {
  if (auto log = Platform::systemLog()) log->write(kLogSubsystem, kLogCategory, SystemLogLevel::Error, line);
}

// The file's writer refuses NUL characters (XML has none): a value holding one would make
// every later synchronize fail, so it is refused before it is kept.
bool isWritableText(std::string_view text) { return text.find('\0') == std::string_view::npos && isValidUtf8(text); }

// Walks the value recursively, and one bad leaf refuses the whole of it. For {"a": [null]} the
// dictionary is checked at depth 0, the array at 1 and the null at 2, which gives false. Depth 256
// still passes, 257 does not.
bool hasPropertyListForm(const Value& value, int depth = 0) {
  if (depth > kMaximumDepth) return false;
  switch (value.type()) {
    case Value::Type::Null: return false;
    case Value::Type::String: return isWritableText(*value.getIf<std::string>());
    // Whether a date can be written is found by converting it alone, so this check and the
    // converter cannot disagree about the range.
    case Value::Type::Date: return toXmlPropertyList(value).ok();
    case Value::Type::Array:
      for (const auto& element : *value.getIf<Value::Array>()) {
        if (!hasPropertyListForm(element, depth + 1)) return false;
      }
      return true;
    case Value::Type::Dictionary:
      for (const auto& [key, element] : *value.getIf<Value::Dictionary>()) {
        if (!isWritableText(key) || !hasPropertyListForm(element, depth + 1)) return false;
      }
      return true;
    default: return true;
  }
}

// Holds weak references, so being listed here keeps no store alive; an entry may have expired and
// must be locked before use.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<UserDefaults>, std::less<>> open;
};

// Immortal because the exit handler reads it. open() registers that handler before it first comes
// here, and statics built after a handler was registered are destroyed before it runs.
Registry& registry() {
  static Immortal<Registry> instance;
  return *instance;
}

// An installed store takes precedence over current, which is used only while installed is null.
struct StandardSlot {
  std::mutex mutex;
  std::shared_ptr<UserDefaults> installed;
  std::shared_ptr<UserDefaults> current;  // the default, for the container it was made for
};

StandardSlot& standardSlot() {
  static Immortal<StandardSlot> instance;
  return *instance;
}

// Pending writes must not be lost when the app is sent away or the process ends.
void installProcessHooks() {
  // open() comes through here each time, and without the flag each call would add another exit
  // handler and another pair of observers.
  static std::once_flag once;
  std::call_once(once, [] {
    ForkGuard::install();
    // A forked child holds the parent's stores only by inheritance: it writes none of them.
    std::atexit([] {
      if (!ForkGuard::isForkedChild()) UserDefaults::synchronizeAll();
    });
    auto& center = Platform::notificationCenter();
    for (const char* name : {UIApplicationDidEnterBackgroundNotification, UIApplicationWillTerminateNotification}) {
      center.addObserver(name, nullptr, [](const Notification&) { UserDefaults::synchronizeAll(); });
    }
  });
}

// With root "/r" and name "notes" this gives "/r/Library/Preferences/notes.plist".
std::string preferencesFile(std::string_view root, std::string_view name) {
  std::string file(name);
  file += ".plist";
  return FileSystem::join(FileSystem::join(root, kPreferencesDirectory), file);
}

std::string parentOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

}  // namespace

// The path is worked out anew on each call without an installed store, so a change of container or
// storage identifier leads to a different store on the next call.
std::shared_ptr<UserDefaults> Platform::standardUserDefaults() {
  auto& slot = standardSlot();
  std::lock_guard lock(slot.mutex);
  if (slot.installed) return slot.installed;
  auto path = UserDefaults::standardPath();
  if (!slot.current || slot.current->path() != path) slot.current = UserDefaults::open(path);
  return slot.current;
}

// Passing null uninstalls the store. The cached default is dropped in either case, so the next
// request for it goes through open() again.
void Platform::setStandardUserDefaults(std::shared_ptr<UserDefaults> defaults) {
  auto& slot = standardSlot();
  std::shared_ptr<UserDefaults> dropped;
  {
    std::lock_guard lock(slot.mutex);
    slot.installed = std::move(defaults);
    dropped = std::move(slot.current);
  }
  // Released outside the lock: the last reference flushes pending writes.
}

std::shared_ptr<UserDefaults> UserDefaults::standard() { return Platform::standardUserDefaults(); }

std::string UserDefaults::standardPath() {
  return preferencesFile(Platform::container()->roots().app, Platform::mainBundle()->storageIdentifier());
}

// Only computes the path and touches no file. "group.x" maps to
// "group.x/Library/Preferences/group.x.plist" under the groups root, while "x" maps to
// "Library/Preferences/x.plist" under the app root.
std::optional<std::string> UserDefaults::suitePath(std::string_view name) {
  if (name.size() > kMaximumSuiteNameLength || name == "NSGlobalDomain" || !Container::isValidGroupIdentifier(name) ||
      !isValidUtf8(name)) {
    return std::nullopt;
  }
  if (name == Platform::mainBundle()->bundleIdentifier()) return std::nullopt;
  const auto container = Platform::container();
  if (name.starts_with(kGroupSuitePrefix)) {
    return preferencesFile(FileSystem::join(container->roots().groups, name), name);
  }
  return preferencesFile(container->roots().app, name);
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
  const auto path = suitePath(name);
  if (!path) return nullptr;
  // Mode 0700 gives access to the owning user only.
  if (auto ec = FileSystem::createDirectories(parentOf(*path), 0700)) {
    logError("Cannot open the defaults suite " + std::string(name) + ": " + ec.message());
    return nullptr;
  }
  return open(*path);
}

// The registry stays locked through load(), so two threads opening the same path cannot each build
// a store. Paths are compared as text, so one file must be given by one spelling.
std::shared_ptr<UserDefaults> UserDefaults::open(const std::string& path) {
  installProcessHooks();
  auto& shared = registry();
  std::lock_guard lock(shared.mutex);
  if (auto it = shared.open.find(path); it != shared.open.end()) {
    // An expired entry falls through, and the new store replaces it below.
    if (auto live = it->second.lock()) return live;
  }
  std::erase_if(shared.open, [](const auto& entry) { return entry.second.expired(); });
  auto defaults = std::make_shared<UserDefaults>(Passkey(), path);
  defaults->load();
  shared.open.insert_or_assign(path, defaults);
  return defaults;
}

// Strong references are gathered under the lock and flushed after it is released, so slow disk
// work does not block open(), and a store whose last reference ends here is destroyed outside the
// lock.
void UserDefaults::synchronizeAll() {
  std::vector<std::shared_ptr<UserDefaults>> live;
  {
    auto& shared = registry();
    std::lock_guard lock(shared.mutex);
    for (const auto& [path, weak] : shared.open) {
      if (auto defaults = weak.lock()) live.push_back(std::move(defaults));
    }
  }
  for (const auto& defaults : live) defaults->synchronize();
}

std::shared_ptr<DispatchQueue> UserDefaults::persistenceQueue() {
  static Immortal<std::shared_ptr<DispatchQueue>> queue(DispatchQueue::serial("com.trakelle.userdefaults"));
  return *queue;
}

UserDefaults::UserDefaults(Passkey, std::string path) : file_(std::move(path)) {}

// A delayed flush holds only a weak reference and can no longer reach this store, so what is
// pending is written here. mutex_ is released first because persist() locks it again.
UserDefaults::~UserDefaults() {
  bool pending;
  {
    std::lock_guard lock(mutex_);
    pending = !dirty_.empty();
  }
  if (pending) persist();
}

void UserDefaults::load() {
  std::lock_guard persistLock(persistMutex_);
  std::error_code ec;
  // The lock is only needed to tidy up (sweep, set a damaged file aside); a container
  // that cannot be written to (read-only, full, no access) must still read.
  auto held = file_.lock(UserDefaultsFile::Directory::create, &ec);
  if (held) file_.removeAbandonedWrites();
  // Moving a damaged file aside is allowed only under the file lock, so without it the file is
  // left in place.
  auto contents = file_.read(held ? UserDefaultsFile::Repair::setAside : UserDefaultsFile::Repair::leave);
  if (contents.status == UserDefaultsFile::ReadStatus::failed) {
    readable_.store(false);
    logError("Cannot read " + path() + ": " + contents.error.message() +
             "; its values are unavailable and nothing is written over it until it can be read");
    return;
  }
  persisted_ = Value(std::move(contents.values));
  std::lock_guard lock(mutex_);
  // A copy, since persisted_ must go on mirroring the file as the base for later merges while
  // values_ takes new writes.
  values_ = *persisted_.getIf<Value::Dictionary>();
}

std::optional<Value> UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second.asString();
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return 0;
  // An absent key and a stored 0 look the same here; objectForKey tells them apart.
  return it->second.asInt64().value_or(0);
}

double UserDefaults::doubleForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return 0;
  return it->second.asDouble().value_or(0);
}

bool UserDefaults::boolForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return false;
  return it->second.asBool().value_or(false);
}

std::optional<Value::Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  // No conversion is tried for containers and data. The type test comes first because getIf's
  // result is dereferenced below.
  if (it == values_.end() || !it->second.isDictionary()) return std::nullopt;
  return *it->second.getIf<Value::Dictionary>();
}

std::optional<Value::Array> UserDefaults::arrayForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end() || !it->second.isArray()) return std::nullopt;
  return *it->second.getIf<Value::Array>();
}

std::optional<Value::Data> UserDefaults::dataForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end() || !it->second.isData()) return std::nullopt;
  return *it->second.getIf<Value::Data>();
}

Value::Dictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  return values_;
}

// True means the value was accepted in memory; reaching the file is left to a later flush, whose
// outcome synchronize() reports.
bool UserDefaults::setObject(Value value, std::string_view key) {
  if (!isWritableText(key) || !hasPropertyListForm(value)) {
    logError("Refusing to store a value without a property-list form under \"" + std::string(key) + "\"");
    return false;
  }
  store(key, std::move(value));
  return true;
}

void UserDefaults::removeObject(std::string_view key) { store(key, std::nullopt); }

// An empty optional stands for removal. The dirty set records only the key, and persist() looks up
// the value when it runs, so several writes to one key cost one entry.
void UserDefaults::store(std::string_view key, std::optional<Value> value) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (value) {
      if (it != values_.end()) {
        it->second = std::move(*value);
      } else {
        values_.emplace(std::string(key), std::move(*value));
      }
    } else if (it != values_.end()) {
      values_.erase(it);
    }
    // Even a write that changes nothing here is recorded: it is this process's word on
    // the key, which must win over what another process may have put in the file.
    if (dirty_.find(key) == dirty_.end()) dirty_.emplace(key);
    // The delay runs from the first write and later ones do not extend it: writes at 0, 0.1 and
    // 0.2 seconds share the flush due at 0.25.
    if (!flushScheduled_) flushScheduled_ = schedule = true;
  }
  if (schedule) scheduleFlush();
}

void UserDefaults::scheduleFlush() {
  // The weak reference keeps a waiting flush from prolonging the store's life.
  persistenceQueue()->asyncAfter(kFlushDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->persist();
  });
}

bool UserDefaults::synchronize() { return persist(); }

// persistMutex_ is held throughout, so a caller arriving during another flush waits for its
// result. mutex_ is taken only for short steps, which lets reads and writes go on during file
// access.
bool UserDefaults::persist() {
  std::lock_guard persistLock(persistMutex_);
  std::map<std::string, std::optional<Value>, std::less<>> changes;
  {
    std::lock_guard lock(mutex_);
    // Whatever flush is still scheduled now finds nothing to do, and a later write
    // schedules its own.
    flushScheduled_ = false;
    while (!dirty_.empty()) {
      auto key = std::move(dirty_.extract(dirty_.begin()).value());
      const auto it = values_.find(key);
      // A dirty key no longer in the map was removed, and is carried as nullopt so that the merge
      // erases it from the file's values too.
      changes.emplace(std::move(key), it == values_.end() ? std::nullopt : std::optional<Value>(it->second));
    }
  }
  // Only keys go back, as their values are still in values_. No flush is armed here; the next
  // write, synchronize() or process hook tries again.
  const auto keepPending = [&] {
    std::lock_guard lock(mutex_);
    // A key written again meanwhile is already pending with its newer value.
    for (const auto& [key, value] : changes) {
      if (dirty_.find(key) == dirty_.end()) dirty_.insert(key);
    }
  };

  std::error_code ec;
  auto held = file_.lock(UserDefaultsFile::Directory::mustExist, &ec);
  if (!held) {
    keepPending();
    logError("Cannot lock " + path() + ": " + ec.message());
    return false;
  }
  auto contents = file_.read();
  if (contents.status == UserDefaultsFile::ReadStatus::failed) {
    keepPending();
    logError("Cannot read " + path() + ": " + contents.error.message());
    return false;
  }
  readable_.store(true);
  const bool reloaded = contents.status == UserDefaultsFile::ReadStatus::loaded;
  // When the file is unchanged, persisted_ already equals its content and serves as the base
  // without parsing it again.
  if (reloaded) persisted_ = Value(std::move(contents.values));
  if (changes.empty() && !reloaded) return true;

  // Works on a copy, so that after a failed write persisted_ still matches the file. With {a: 1,
  // b: 2} on disk and changes a = 5 and b removed, merged becomes {a: 5}.
  Value merged = persisted_;
  auto& mergedValues = *merged.getIf<Value::Dictionary>();
  for (auto& [key, value] : changes) {
    if (value) {
      // The value is moved out, so from here on only the keys in changes may be relied on, which
      // is all keepPending uses.
      mergedValues.insert_or_assign(key, std::move(*value));
    } else {
      mergedValues.erase(key);
    }
  }
  std::error_code writeError;
  if (!changes.empty()) writeError = file_.write(merged);
  // Releases the file lock as soon as the file is done with, so other processes need not wait for
  // the update in memory.
  held = UserDefaultsFile::Lock();

  if (reloaded) {
    // Another process changed the file: take its values, except for keys written here
    // since the changes above were collected.
    Value::Dictionary fresh = mergedValues;
    std::lock_guard lock(mutex_);
    for (const auto& key : dirty_) {
      if (const auto it = values_.find(key); it != values_.end()) {
        fresh.insert_or_assign(key, it->second);
      } else {
        fresh.erase(key);
      }
    }
    values_.swap(fresh);
  }
  if (writeError) {
    keepPending();
    logError("Cannot write " + path() + ": " + writeError.message());
    return false;
  }
  persisted_ = std::move(merged);
  return true;
}

}  // namespace trakelle
