#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/storage/UserDefaultsFile.h"
#include "platform/data/Value.h"

namespace trakelle {

class DispatchQueue;

// The platform's user defaults: the app's standard store and named suites, each a
// dictionary in memory persisted as an XML property list in the app's container
// ("<Library>/Preferences/<bundle id or suite name>.plist"; suites named "group.…" live in
// that app group's container, shared with the group's other apps and extensions).
//
// Reads are in-memory lookups. Writes change memory at once and reach the file a moment
// later (kFlushDelay on Platform::clock()), so a burst of writes costs one file rewrite;
// synchronize(), entering the background, terminating and process exit flush at once.
// synchronize() returns only once the file is durably on disk. Every flush merges with
// what other processes wrote meanwhile: keys this store changed win, the others are taken
// from the file, so processes sharing an app group see each other's values after a
// synchronize.
//
// Thread-safe. One object per file in a process: open() hands back the live one.
class UserDefaults : public std::enable_shared_from_this<UserDefaults> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  static constexpr double kFlushDelay = 0.25;

  // Platform::standardUserDefaults(): the installed store, or the one of the current
  // container and main bundle.
  static std::shared_ptr<UserDefaults> standard();
  // Nothing when the suite cannot be opened: a name that is empty, "NSGlobalDomain", the
  // app's own bundle identifier, or one that could name another place (holding "/", "."
  // or ".."), or a directory that cannot be created.
  static std::shared_ptr<UserDefaults> suite(std::string_view name);
  // The store kept in the file at `path`: the live one when the process has it open.
  static std::shared_ptr<UserDefaults> open(const std::string& path);

  static std::string standardPath();
  static std::optional<std::string> suitePath(std::string_view name);

  // Flushes every open store now (entering the background, terminating, exit).
  static void synchronizeAll();
  // Where deferred flushes run; tests wait on it after moving the manual clock.
  static std::shared_ptr<DispatchQueue> persistenceQueue();

  UserDefaults(Passkey, std::string path);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::string& path() const { return file_.path(); }

  // False while the store's file exists but could not be read (no access, not a regular
  // file, too large): the store then holds only what this process wrote, and its
  // emptiness says nothing about earlier runs. A missing or damaged file reads as empty
  // and is readable.
  bool isReadable() const { return readable_.load(); }

  // Typed reads with the conversions callers rely on: a number read as text gives its
  // decimal text, text holding a number reads as that number, and an absent or
  // unconvertible value reads as nothing, 0 or false.
  std::optional<Value> objectForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  std::optional<Value::Dictionary> dictionaryForKey(std::string_view key) const;
  std::optional<Value::Array> arrayForKey(std::string_view key) const;
  std::optional<Value::Data> dataForKey(std::string_view key) const;
  Value::Dictionary dictionaryRepresentation() const;

  // A value with no property-list form (a null anywhere in it, text that is not UTF-8, a
  // date out of range) would make the whole file unwritable, so it is refused: logged,
  // nothing changes, and the result is false.
  bool setObject(Value value, std::string_view key);
  void setString(std::string value, std::string_view key) { setObject(Value(std::move(value)), key); }
  void setInteger(std::int64_t value, std::string_view key) { setObject(Value(value), key); }
  void setDouble(double value, std::string_view key) { setObject(Value(value), key); }
  void setBool(bool value, std::string_view key) { setObject(Value(value), key); }
  void removeObject(std::string_view key);

  // Writes pending changes and takes in other processes' changes. True once the file on
  // disk holds every change made before the call; false when it could not be written
  // (the changes stay pending and the next flush tries again).
  bool synchronize();

 private:
  void load();
  void store(std::string_view key, std::optional<Value> value);
  void scheduleFlush();
  bool persist();

  UserDefaultsFile file_;  // guarded by persistMutex_, as is persisted_
  Value persisted_{Value::Dictionary{}};
  std::mutex persistMutex_;
  std::atomic<bool> readable_{true};

  mutable std::mutex mutex_;  // guards the three below; taken after persistMutex_
  Value::Dictionary values_;
  std::set<std::string, std::less<>> dirty_;
  bool flushScheduled_ = false;
};

}  // namespace trakelle
