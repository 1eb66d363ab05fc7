#include "diagnostics/TKSDKExceptionCache.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>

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
// Seconds from the start of 1970 to the start of 2001 in UTC: 11323 days of 86400 seconds. File
// names count from the later date.
constexpr double kReferenceDateSince1970 = 978'307'200.0;
// One tick is 0.1 ms, which matches the four decimals in a file name; isRecordName has to change
// along with it.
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
  // For "700000000.1234" the dot is at index 9 and the length is 14, so 14 - 9 - 1 = 4 digits
  // follow. A second dot fails the digit check below.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 != 4) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i != dot && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

std::optional<std::string> encode(const TKSDKException& record) {
  Value::Dictionary root{{std::string(kLabelKey), record.exceptionLabel()},
                         {std::string(kDescriptionKey), record.exceptionDescription()},
                         {std::string(kCounterKey), record.exceptionCounter()}};
  // Records written by cacheException come from withException and so have a hash, which decode
  // insists on.
  if (record.exceptionHash()) root.emplace(kHashKey, *record.exceptionHash());
  auto xml = toXmlPropertyList(Value(std::move(root)));
  if (!xml) return std::nullopt;
  return std::move(*xml.bytes());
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
  // Counting starts at 1 and goes up, so zero or a negative number marks the file as damaged.
  if (!count || *count < 1) {
    *reason = "the counter is not a positive number";
    return std::nullopt;
  }
  return TKSDKException::fromCache(path, *label->getIf<std::string>(), *description->getIf<std::string>(),
                                   *hash->getIf<std::string>(), *count);
}

}  // namespace

std::string TKSDKExceptionCache::cacheDirectory() {
  std::string path = FileSystem::join(Platform::container()->cachesDirectory(), kDirectoryName);
  logPathOnce(path);
  // Checked on every call, so a directory removed while the process runs is made again. If
  // creation fails the path is still returned, and the later read or write has to cope with it.
  if (!FileSystem::isDirectory(path)) {
    if (const auto ec = FileSystem::createDirectories(path, 0700)) tklog("[CACHE] Failed to create cache dir: %@", ec.message());
  }
  return path;
}

std::vector<TKSDKException> TKSDKExceptionCache::cachedExceptions() {
  const std::string directory = cacheDirectory();
  std::vector<TKSDKException> records;
  for (const auto& name : FileSystem::listDirectory(directory)) {
    const std::string path = FileSystem::join(directory, name);
    if (TKSDKEventCacheFile::isTemporaryName(name)) {
      // A temporary not yet judged abandoned may belong to a write still in progress, so it is
      // skipped and kept.
      if (TKSDKEventCacheFile::isAbandonedTemporary(name)) FileSystem::removeFile(path);
      continue;
    }
    if (!isRecordName(name)) {
      tklog("[CACHE] Not an exception record, left alone: %@", path);
      continue;
    }
    // Tested before the directory check and decode, so neither of them is reached through a link.
    if (FileSystem::isSymbolicLink(path)) {
      // Removing the link itself never touches what it points to.
      tklog("[CACHE] Exception record replaced by a link, removed: %@", path);
      FileSystem::removeFile(path);
      continue;
    }
    // Without this check decode would reject the directory and the code below would try to remove
    // it as a damaged record.
    if (FileSystem::isDirectory(path)) {
      tklog("[CACHE] Exception record replaced by a directory, left alone: %@", path);
      continue;
    }
    std::string reason;
    auto record = decode(path, &reason);
    if (!record) {
      tklog("[CACHE] Damaged exception record removed: %@, %@", path, reason);
      FileSystem::removeFile(path);
      continue;
    }
    records.push_back(std::move(*record));
  }
  return records;
}

bool TKSDKExceptionCache::cacheException(const TKSDKException& record) {
  TKSDKException toWrite = TKSDKException::withException(record);
  for (const auto& cached : cachedExceptions()) {
    // Two empty optionals compare equal, so the first test keeps a missing hash from counting as a
    // match.
    if (cached.exceptionHash() && cached.exceptionHash() == record.exceptionHash()) {
      // The cached record supplies the label and count, and the incoming counter is ignored: a
      // cached count of 3 is written back as 4.
      toWrite = TKSDKException::withException(cached);
      toWrite.incrementExceptionCounter();
      deleteException(cached);
      break;
    }
  }
  const auto bytes = encode(toWrite);
  if (!bytes) return false;
  const double seconds = Platform::clock()->now() - kReferenceDateSince1970;
  // Whole ticks keep successive names distinct: 700000000.12346 s rounds to tick 7000000001235,
  // giving "700000000.1235.plist" and, on the next attempt, "700000000.1236.plist".
  const auto firstTick = std::llround(seconds * kTicksPerSecond);
  // Each record gets a file of its own: a name already taken moves on by 0.1 ms.
  const auto nameForAttempt = [firstTick](std::uint64_t attempt) {
    const auto tick = firstTick + static_cast<long long>(attempt);
    return formatString("%.4f", static_cast<double>(tick) / kTicksPerSecond) + std::string(kFileExtension);
  };
  std::error_code ec;
  if (!TKSDKEventCacheFile::publish(cacheDirectory(), *bytes, nameForAttempt, &ec)) {
    tklog("[CACHE] Failed to cache exception: %@", ec.message());
    return false;
  }
  return true;
}

void TKSDKExceptionCache::clearExceptionCache() {
  // Results are ignored, so one failed removal does not stop the rest. Files the scan does not
  // accept as records are not deleted here.
  for (const auto& record : cachedExceptions()) deleteException(record);
}

std::int8_t TKSDKExceptionCache::deleteException(const TKSDKException& record) {
  const auto report = [](std::string text) {
    // The console line is formatted before the text is moved into the exception record; the other
    // order would print a moved-from string.
    tklog("[CACHE] %@", text);
    TKSDKLog::logException("TKSDKExceptionCache_deleteException", std::move(text));
  };
  const auto& path = record.exceptionFilePath();
  // Only records read back from the cache have a path; one built from a label and description ends
  // here.
  if (!path || path->empty()) {
    report("Exception exists, but file path is nil or empty");
    return kNoFilePath;
  }
  // A link whose target is gone can look like a missing file, so the second test still lets the
  // link itself be removed.
  if (!FileSystem::fileExists(*path) && !FileSystem::isSymbolicLink(*path)) {
    report(formatString("Exception doesn't exist at path: %@", *path));
    return kNoFile;
  }
  tklog("[CACHE] Deleting exception: %@", *path);
  if (const auto ec = FileSystem::removeFile(*path)) {
    report(formatString("Error deleting exception: %@, %@", *path, ec.message()));
    return kRemovalFailed;
  }
  return kDeleted;
}

}  // namespace trakelle
