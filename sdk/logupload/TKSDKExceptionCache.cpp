#include "logupload/TKSDKExceptionCache.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Container.h"
#include "platform/time/Clock.h"
#include "transport/TKSDKEventCacheFile.h"

namespace trakelle {

namespace {

constexpr std::string_view kDirectoryName = "trakelle-exceptions-v1";
constexpr std::string_view kFileExtension = ".plist";
constexpr std::string_view kHashKey = "HASH";
constexpr std::string_view kLabelKey = "LABEL";
constexpr std::string_view kDescriptionKey = "DESCRIPTION";
constexpr std::string_view kCounterKey = "EXCEPTION_COUNTER";
constexpr double kReferenceDateSince1970 = 978'307'200.0;
constexpr double kTicksPerSecond = 10'000.0;

void logPathOnce(const std::string& path) {
  static std::mutex mutex;
  static auto& logged = *new std::string();
  std::lock_guard guard(mutex);
  if (logged == path) return;
  logged = path;
  tklog("[CACHE] Cache path: %@", path);
}

// Only names of the shape this cache writes ("<seconds>.<4 digits>.plist") are records,
// and only those are ever removed.
bool isRecordName(std::string_view name) {
  if (!name.ends_with(kFileExtension)) return false;
  name.remove_suffix(kFileExtension.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 != 4) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i != dot && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

// The instant a record name stands for, in ticks of 0.1 ms; nothing for a name too large to
// be one this cache wrote.
std::optional<long long> ticksOfName(std::string_view name) {
  name.remove_suffix(kFileExtension.size());
  const auto dot = name.find('.');
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dot, seconds);
  if (ec != std::errc() || end != name.data() + dot || seconds > 100'000'000'000LL) return std::nullopt;
  return seconds * 10'000 + std::stoll(std::string(name.substr(dot + 1)));
}

// Whether record name `a` was written after `b`. The numbers are compared, not the texts:
// "100.0000" is later than "99.9999".
bool isLaterName(std::string_view a, std::string_view b) {
  const auto trim = [](std::string_view n) {
    n.remove_suffix(kFileExtension.size());
    while (n.size() > 1 && n[0] == '0' && n[1] != '.') n.remove_prefix(1);
    return n;
  };
  a = trim(a);
  b = trim(b);
  const auto aDot = a.find('.');
  const auto bDot = b.find('.');
  if (aDot != bDot) return aDot > bDot;
  return a > b;
}

std::optional<std::string> encode(const TKSDKException& record) {
  Value::Dictionary root{{std::string(kLabelKey), record.exceptionLabel()},
                         {std::string(kDescriptionKey), record.exceptionDescription()},
                         {std::string(kCounterKey), record.exceptionCounter()}};
  if (record.exceptionHash()) root.emplace(kHashKey, *record.exceptionHash());
  auto xml = toXmlPropertyList(Value(std::move(root)));
  if (!xml) return std::nullopt;
  return *xml.bytes();
}

// The record a file holds, or nothing (with the reason) when it holds none.
std::optional<TKSDKException> decode(const std::string& path, std::string* reason) {
  std::error_code ec;
  const auto bytes = FileSystem::readRegularFile(path, TKSDKExceptionCache::kMaximumFileSize, &ec);
  if (!bytes) {
    *reason = ec.message();
    return std::nullopt;
  }
  const auto parsed = parsePropertyList(*bytes);
  if (!parsed || !parsed.value()->isDictionary()) {
    *reason = "not a property-list dictionary";
    return std::nullopt;
  }
  const Value& root = *parsed.value();
  const Value* hash = root.find(kHashKey);
  const Value* label = root.find(kLabelKey);
  const Value* description = root.find(kDescriptionKey);
  const Value* counter = root.find(kCounterKey);
  if (hash == nullptr || !hash->isString() || label == nullptr || !label->isString() || description == nullptr ||
      !description->isString() || counter == nullptr || !(counter->isInt64() || counter->isUInt64())) {
    *reason = "a key is missing or of the wrong type";
    return std::nullopt;
  }
  const auto count = counter->asInt64();
  if (!count || *count < 1) {
    *reason = "the counter is not a positive number";
    return std::nullopt;
  }
  return TKSDKException::fromCache(path, *label->getIf<std::string>(), *description->getIf<std::string>(),
                                   *hash->getIf<std::string>(), *count);
}

// The records of the directory last read, by file name (the order of their files) and by
// hash. Deletion failures are reported only once the lock is released: the report goes
// through the synchronous exception entry, which may come back here to cache it.
struct Index {
  std::mutex mutex;
  std::optional<std::string> directory;
  std::map<std::string, TKSDKException> byName;
  std::map<std::string, std::string> byHash;
  std::vector<std::string> reports;
};

Index& index() {
  static auto* shared = new Index();  // used until exit, from any thread
  return *shared;
}

std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

void forget(Index& idx, const std::string& name) {
  const auto found = idx.byName.find(name);
  if (found == idx.byName.end()) return;
  const auto& hash = found->second.exceptionHash();
  if (hash) {
    const auto owner = idx.byHash.find(*hash);
    if (owner != idx.byHash.end() && owner->second == name) idx.byHash.erase(owner);
  }
  idx.byName.erase(found);
}

std::int8_t removeRecordFile(Index& idx, const TKSDKException& record) {
  const auto report = [&idx](std::string text) {
    tklog("[CACHE] %@", text);
    idx.reports.push_back(std::move(text));
  };
  const auto& path = record.exceptionFilePath();
  if (!path || path->empty()) {
    report("Exception exists, but file path is nil or empty");
    return TKSDKExceptionCache::kNoFilePath;
  }
  if (!FileSystem::fileExists(*path) && !FileSystem::isSymbolicLink(*path)) {
    report(formatString("Exception doesn't exist at path: %@", *path));
    return TKSDKExceptionCache::kNoFile;
  }
  tklog("[CACHE] Deleting exception: %@", *path);
  if (const auto ec = FileSystem::removeFile(*path)) {
    report(formatString("Error deleting exception: %@, %@", *path, ec.message()));
    return TKSDKExceptionCache::kRemovalFailed;
  }
  return TKSDKExceptionCache::kDeleted;
}

void emitReports(Index& idx, std::unique_lock<std::mutex>& lock) {
  auto reports = std::move(idx.reports);
  idx.reports.clear();
  lock.unlock();
  for (auto& text : reports) TKSDKLog::logException("TKSDKExceptionCache_deleteException", std::move(text));
}

// Takes the directory entry `name` into the index, or deals with what it is instead.
// Answers false when the bound left no room for it (and it was removed).
bool admit(Index& idx, const std::string& directory, const std::string& name) {
  const std::string path = FileSystem::join(directory, name);
  if (TKSDKEventCacheFile::isTemporaryName(name)) {
    if (TKSDKEventCacheFile::isAbandonedTemporary(name)) FileSystem::removeFile(path);
    return true;
  }
  if (!isRecordName(name)) {
    tklog("[CACHE] Not an exception record, left alone: %@", path);
    return true;
  }
  if (FileSystem::isSymbolicLink(path)) {
    // Removing the link itself never touches what it points to.
    tklog("[CACHE] Exception record replaced by a link, removed: %@", path);
    FileSystem::removeFile(path);
    return true;
  }
  if (FileSystem::isDirectory(path)) {
    tklog("[CACHE] Exception record replaced by a directory, left alone: %@", path);
    return true;
  }
  std::string reason;
  auto record = decode(path, &reason);
  if (!record) {
    // Gone since the listing (another process took it) is not damage.
    if (FileSystem::fileExists(path)) {
      tklog("[CACHE] Damaged exception record removed: %@, %@", path, reason);
      FileSystem::removeFile(path);
    }
    return true;
  }
  const std::string hash = *record->exceptionHash();
  const auto twin = idx.byHash.find(hash);
  if (twin != idx.byHash.end()) {
    // A process killed between writing a record's new file and removing its old one: the
    // new file, grown by a merge or shrunk by what an upload took off, is the later state,
    // and a new file is always named after the one it replaces.
    const std::string older = twin->second;
    const bool newer = isLaterName(name, older);
    const std::string dropped = newer ? FileSystem::join(directory, older) : path;
    tklog("[CACHE] Exception record superseded, removed: %@", dropped);
    FileSystem::removeFile(dropped);
    if (!newer) return true;
    forget(idx, older);
  }
  if (idx.byName.size() >= TKSDKExceptionCache::kMaximumRecords) {
    FileSystem::removeFile(path);
    return false;
  }
  idx.byHash[hash] = name;
  idx.byName.emplace(name, std::move(*record));
  return true;
}

// Brings the index up to the directory as it is now: another process of the app may have
// added, replaced or removed records since it was read. Only names not seen before are
// read, so this costs one listing when nothing changed.
void refresh(Index& idx, const std::string& directory) {
  const auto names = FileSystem::listDirectory(directory);
  for (auto it = idx.byName.begin(); it != idx.byName.end();) {
    const std::string name = (it++)->first;
    if (!std::binary_search(names.begin(), names.end(), name)) forget(idx, name);
  }
  std::size_t beyondBound = 0;
  for (const auto& name : names) {
    if (idx.byName.count(name) == 0 && !admit(idx, directory, name)) ++beyondBound;
  }
  // Said once: an older cache may hold thousands.
  if (beyondBound > 0) tklog("[CACHE] Too many exception records, the newest %zd removed", beyondBound);
}

void scan(Index& idx, const std::string& directory) {
  idx.byName.clear();
  idx.byHash.clear();
  idx.directory = directory;
  refresh(idx, directory);
}

// The index, read from the directory when it is not the one last read.
void ensureLoaded(Index& idx, const std::string& directory) {
  if (idx.directory != directory) scan(idx, directory);
}

// The cached record of `hash` as its file holds it now, or nothing when there is none.
// Its own file is read again (one small file, whatever the number of records), and the
// directory only when that file is gone or changed, or when the index knows no such
// record: another process may have merged, created or removed it meanwhile.
std::optional<TKSDKException> current(Index& idx, const std::string& directory, const std::string& hash,
                                      bool* refreshed) {
  const auto known = idx.byHash.find(hash);
  if (known != idx.byHash.end()) {
    const std::string name = known->second;
    std::string reason;
    auto onDisk = decode(FileSystem::join(directory, name), &reason);
    if (onDisk && onDisk->exceptionHash() == hash) {
      idx.byName.insert_or_assign(name, *onDisk);
      return onDisk;
    }
    forget(idx, name);
  }
  if (*refreshed) return std::nullopt;
  *refreshed = true;
  refresh(idx, directory);
  const auto found = idx.byHash.find(hash);
  if (found == idx.byHash.end()) return std::nullopt;
  return idx.byName.at(found->second);
}

// Writes `record` to a new file named by the current time; its path, or nothing.
// A replacement is named after `previous`, even with the clock set back: the later name is
// how a launch after a kill between the two steps tells the later state.
std::optional<std::string> writeRecord(const std::string& directory, const TKSDKException& record,
                                       const TKSDKException* previous) {
  const auto bytes = encode(record);
  if (!bytes) return std::nullopt;
  const double seconds = Platform::clock()->now() - kReferenceDateSince1970;
  auto firstTick = std::llround(seconds * kTicksPerSecond);
  if (previous != nullptr && previous->exceptionFilePath()) {
    if (const auto ticks = ticksOfName(nameOf(*previous->exceptionFilePath()))) {
      firstTick = std::max(firstTick, *ticks + 1);
    }
  }
  // Each record gets a file of its own: a name already taken moves on by 0.1 ms.
  const auto nameForAttempt = [firstTick](std::uint64_t attempt) {
    const auto tick = firstTick + static_cast<long long>(attempt);
    return formatString("%.4f", static_cast<double>(tick) / kTicksPerSecond) + std::string(kFileExtension);
  };
  std::error_code ec;
  auto path = TKSDKEventCacheFile::publish(directory, *bytes, nameForAttempt, &ec);
  if (!path) tklog("[CACHE] Failed to cache exception: %@", ec.message());
  return path;
}

// Puts `record` (a replacement of `previous` when there is one) on disk and in the index.
// The new file is written before the old one goes, so a failed write loses nothing.
bool store(Index& idx, const std::string& directory, const TKSDKException& record, const TKSDKException* previous) {
  const auto path = writeRecord(directory, record, previous);
  if (!path) return false;
  if (previous != nullptr) {
    removeRecordFile(idx, *previous);
    forget(idx, nameOf(*previous->exceptionFilePath()));
  }
  const std::string name = nameOf(*path);
  idx.byHash[*record.exceptionHash()] = name;
  idx.byName.insert_or_assign(name,
                              TKSDKException::fromCache(*path, record.exceptionLabel(), record.exceptionDescription(),
                                                        record.exceptionHash(), record.exceptionCounter()));
  return true;
}

}  // namespace

std::string TKSDKExceptionCache::cacheDirectory() {
  std::string path = FileSystem::join(Platform::container()->cachesDirectory(), kDirectoryName);
  logPathOnce(path);
  if (!FileSystem::isDirectory(path)) {
    if (const auto ec = FileSystem::createDirectories(path, 0700))
      tklog("[CACHE] Failed to create cache dir: %@", ec.message());
  }
  return path;
}

std::vector<TKSDKException> TKSDKExceptionCache::cachedExceptions() {
  const std::string directory = cacheDirectory();
  auto& idx = index();
  std::lock_guard lock(idx.mutex);
  // Read for an upload or a clearing, not on the reporting path: what another process
  // added or removed since counts.
  if (idx.directory == directory) {
    refresh(idx, directory);
  } else {
    scan(idx, directory);
  }
  std::vector<TKSDKException> records;
  records.reserve(idx.byName.size());
  for (const auto& [name, record] : idx.byName) records.push_back(record);
  return records;
}

bool TKSDKExceptionCache::cacheException(const TKSDKException& record) {
  const std::string directory = cacheDirectory();
  auto& idx = index();
  std::unique_lock lock(idx.mutex);
  ensureLoaded(idx, directory);
  bool stored = false;
  bool refreshed = false;
  const auto cached =
      record.exceptionHash() ? current(idx, directory, *record.exceptionHash(), &refreshed) : std::nullopt;
  if (cached) {
    TKSDKException grown = TKSDKException::withException(*cached);
    grown.incrementExceptionCounter();
    stored = store(idx, directory, grown, &*cached);
  } else if (idx.byName.size() >= kMaximumRecords) {
    tklog("[CACHE] Too many exception records, not cached: %@", record.exceptionLabel());
  } else {
    stored = store(idx, directory, TKSDKException::withException(record), nullptr);
  }
  emitReports(idx, lock);
  return stored;
}

void TKSDKExceptionCache::clearExceptionCache() {
  for (const auto& record : cachedExceptions()) deleteException(record);
}

std::int8_t TKSDKExceptionCache::deleteException(const TKSDKException& record) {
  auto& idx = index();
  std::unique_lock lock(idx.mutex);
  const auto outcome = removeRecordFile(idx, record);
  if (outcome == kDeleted) forget(idx, nameOf(*record.exceptionFilePath()));
  emitReports(idx, lock);
  return outcome;
}

void TKSDKExceptionCache::removeDelivered(const std::vector<TKSDKException>& delivered) {
  const std::string directory = cacheDirectory();
  auto& idx = index();
  std::unique_lock lock(idx.mutex);
  ensureLoaded(idx, directory);
  bool refreshed = false;
  for (const auto& sent : delivered) {
    if (!sent.exceptionHash()) continue;
    const auto cached = current(idx, directory, *sent.exceptionHash(), &refreshed);
    if (!cached) continue;  // cleared meanwhile: nothing left to take off
    if (cached->exceptionCounter() <= sent.exceptionCounter()) {
      if (removeRecordFile(idx, *cached) == kDeleted) forget(idx, nameOf(*cached->exceptionFilePath()));
      continue;
    }
    TKSDKException rest =
        TKSDKException::fromCache("", cached->exceptionLabel(), cached->exceptionDescription(), cached->exceptionHash(),
                                  cached->exceptionCounter() - sent.exceptionCounter());
    store(idx, directory, rest, &*cached);
  }
  emitReports(idx, lock);
}

void TKSDKExceptionCache::forgetIndex() {
  auto& idx = index();
  std::lock_guard lock(idx.mutex);
  idx.directory.reset();
  idx.byName.clear();
  idx.byHash.clear();
}

}  // namespace trakelle
