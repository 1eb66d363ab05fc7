#include "transport/TKSDKEventCache.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "platform/time/Clock.h"
#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "platform/data/Value.h"
#include "request/TKSDKEvent.h"
#include "transport/TKSDKEventCacheFile.h"

namespace trakelle {

namespace {

constexpr std::string_view kDirectoryName = "trakelle-v1";
constexpr std::string_view kMetadataKey = ".METADATA";
constexpr std::string_view kDataKey = ".DATA";
constexpr std::string_view kSDKKey = "SDK";
constexpr std::string_view kURLKey = "URL";
constexpr std::string_view kTypeKey = "TYPE";
constexpr std::string_view kFileExtension = ".plist";
constexpr std::string_view kDeveloperKeyKey = "dev_key";
// Seconds from 1970 to the platform's reference date, 1 January 2001 00:00 UTC: file
// names count from there.
constexpr double kReferenceDateSince1970 = 978'307'200.0;
// File names have four decimals, so two writes are told apart down to 0.1 ms.
constexpr double kTicksPerSecond = 10'000.0;
// How far ahead of the clock a burst's names may run: one second.
constexpr long long kNameLeadTicks = 10'000;

double nowSinceReferenceDate() { return Platform::clock()->now() - kReferenceDateSince1970; }

// Announced once per directory, which in the app means once per process.
void logPathOnce(const std::string& path) {
  static std::mutex mutex;
  static auto& logged = *new std::string();
  std::lock_guard guard(mutex);
  if (logged == path) return;
  logged = path;
  tklog("[CACHE] Cache path: %@", path);
}

std::size_t countEntries(const std::string& directory) {
  std::error_code ec;
  const auto names = FileSystem::listDirectory(directory, &ec);
  if (ec) return 0;
  // Files still being written are not entries yet.
  return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
    return !TKSDKEventCacheFile::isTemporaryName(name);
  }));
}

// The number of entries as this process last counted them, kept up to date by its own
// writes and deletions. Listing a directory that thousands of requests have passed through
// costs more than writing a request, so it is listed again only when the count says full
// (to be sure before a request is left uncached), after a replay, or when the directory
// changes. Also the last name this process gave there, where the next search for a free
// name starts.
class EntryCount {
 public:
  static EntryCount& shared() {
    static auto* count = new EntryCount();  // used until exit, from any thread
    return *count;
  }
  // The count, listing the directory when it is not known or `recount` asks for it.
  std::size_t entries(const std::string& directory, bool recount) {
    std::lock_guard guard(mutex_);
    if (recount || directory != directory_ || !count_) {
      if (directory != directory_) lastNameTick_.reset();
      directory_ = directory;
      count_ = countEntries(directory);
    }
    return *count_;
  }
  // Behind the last name given, while that is less than a second ahead of the clock.
  long long firstNameTick(const std::string& directory, long long clockTick) {
    std::lock_guard guard(mutex_);
    if (directory != directory_ || !lastNameTick_) return clockTick;
    const long long next = *lastNameTick_ + 1;
    return next > clockTick && next - clockTick < kNameLeadTicks ? next : clockTick;
  }
  // At the limit, the directory is listed again to be sure, though not more than once a
  // second: in a burst the cache stays full for a while, and every request would list it.
  std::size_t recountWhenFull(const std::string& directory) {
    const double now = Platform::clock()->uptime();
    {
      std::lock_guard guard(mutex_);
      if (directory == directory_ && count_ && now >= lastRecount_ && now - lastRecount_ < 1.0) return *count_;
      lastRecount_ = now;
    }
    return entries(directory, true);
  }
  // A file written under the name of `tick`.
  void written(const std::string& directory, long long tick) {
    std::lock_guard guard(mutex_);
    if (directory != directory_) return;
    if (!lastNameTick_ || tick > *lastNameTick_) lastNameTick_ = tick;
    if (count_) ++*count_;
  }
  void removed(const std::string& directory) {
    std::lock_guard guard(mutex_);
    if (directory == directory_ && count_ && *count_ > 0) --*count_;
  }
  bool looksFull() {
    std::lock_guard guard(mutex_);
    return count_ && *count_ >= TKSDKEventCache::kMaxEntries;
  }
  void forget() {
    std::lock_guard guard(mutex_);
    count_.reset();
    lastNameTick_.reset();
  }

 private:
  std::mutex mutex_;
  std::string directory_;
  std::optional<std::size_t> count_;
  std::optional<long long> lastNameTick_;
  double lastRecount_ = -1;
};

// Lends the record's body to the file's tree for the write and gives it back as it was:
// copying a whole body (and freeing the copy) for each cached request cost more than
// writing it out.
std::optional<std::string> encode(TKSDKEvent& event) {
  const auto& parameters = event.parameters();
  if (!parameters) return std::nullopt;
  Value::Dictionary metadata;
  if (event.SDKVersion()) metadata.emplace(kSDKKey, *event.SDKVersion());
  if (event.URL()) metadata.emplace(kURLKey, *event.URL());
  metadata.emplace(kTypeKey, event.options());
  // The developer key is a secret and the files outlive the run: the sender adds the
  // current key to each request on its way out.
  Value::Dictionary& body = *parameters;
  Value::Dictionary::node_type developerKey;
  if (const auto key = body.find(kDeveloperKeyKey); key != body.end()) developerKey = body.extract(key);
  Value root(Value::Dictionary{});
  auto& rootEntries = *root.getIf<Value::Dictionary>();
  rootEntries.emplace(kMetadataKey, std::move(metadata));
  Value& data = rootEntries.emplace(kDataKey, Value(std::move(body))).first->second;
  struct GiveBack {
    Value::Dictionary& body;
    Value& data;
    Value::Dictionary::node_type& developerKey;
    ~GiveBack() {
      body = std::move(*data.getIf<Value::Dictionary>());
      if (!developerKey.empty()) body.insert(std::move(developerKey));
    }
  } giveBack{body, data, developerKey};
  auto xml = toXmlPropertyList(root);
  if (!xml) return std::nullopt;
  return std::move(*xml.bytes());
}

// A read that failed for a reason of the moment (the disk, the process's limits), not
// because of what the file is: the record may be whole, and stays for a later replay.
bool isPassingReadError(const std::error_code& ec) {
  static const std::errc kPassing[] = {std::errc::io_error, std::errc::permission_denied,
                                       std::errc::too_many_files_open, std::errc::too_many_files_open_in_system,
                                       std::errc::not_enough_memory, std::errc::interrupted,
                                       std::errc::resource_unavailable_try_again};
  return std::any_of(std::begin(kPassing), std::end(kPassing), [&](std::errc e) { return ec == e; });
}

// Fills what the file holds into `record`; whatever is missing or of the wrong kind stays
// absent, which makes the record invalid. False when the file could not be read this time.
bool decode(const std::string& path, TKSDKEvent& record) {
  std::error_code ec;
  const auto bytes = TKSDKEventCacheFile::read(path, &ec);
  if (!bytes && ec == std::errc::file_too_large) {
    // Deleted as damaged, and it may hold a request the host asked for: said aloud.
    tklogFlag(TKSDKLogFlag::Error | TKSDKLogFlag::AlwaysShow,
              "[CACHE] %@ is larger than a record can be; it is deleted unsent", path);
  }
  if (!bytes) return !isPassingReadError(ec);
  const auto parsed = parsePropertyList(*bytes);
  if (!parsed) return true;
  const Value& root = *parsed.value();
  if (const Value* data = root.find(kDataKey); data != nullptr && data->isDictionary()) {
    record.setParameters(std::make_shared<Value::Dictionary>(*data->getIf<Value::Dictionary>()));
  }
  const Value* metadata = root.find(kMetadataKey);
  if (metadata == nullptr || !metadata->isDictionary()) return true;
  if (const Value* url = metadata->find(kURLKey); url != nullptr && url->isString()) {
    record.setURL(*url->getIf<std::string>());
  }
  if (const Value* sdk = metadata->find(kSDKKey); sdk != nullptr && sdk->isString()) {
    record.setSDKVersion(*sdk->getIf<std::string>());
  }
  if (const Value* type = metadata->find(kTypeKey); type != nullptr) {
    record.setOptions(type->asUInt64().value_or(0));
  }
  return true;
}

// A name of the form "%.4f.plist": the only files the cache ever writes, and so the only
// ones it reads or deletes.
bool isRecordName(std::string_view name) {
  if (!name.ends_with(kFileExtension)) return false;
  name.remove_suffix(kFileExtension.size());
  const auto dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || name.size() - dot - 1 != 4) return false;
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(name.substr(0, dot)) && digits(name.substr(dot + 1));
}

// The directory, unless it is a symbolic link: a link could point anywhere, and replay
// deletes what it cannot read. Once it exists, one lstat per call tells.
std::optional<std::string> usableDirectory() {
  if (const auto container = Platform::container()) {
    std::string directory = FileSystem::join(container->cachesDirectoryPath(), kDirectoryName);
    if (FileSystem::isPlainDirectory(directory)) {
      logPathOnce(directory);
      return directory;
    }
  }
  std::string directory = TKSDKEventCache::cacheDirectory();
  if (!FileSystem::isSymbolicLink(directory)) return directory;
  // Said once per directory: every request would say it again.
  static std::mutex mutex;
  static auto& refused = *new std::string();
  std::lock_guard guard(mutex);
  if (refused != directory) {
    refused = directory;
    tklog("[CACHE] %@", formatString("Cache dir is a symbolic link, not used: %@", directory));
  }
  return std::nullopt;
}

// The caching time a file name carries; 0 when the name is not a number.
double cachingTimeOf(std::string_view name) {
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), seconds);
  return ec == std::errc() && end == name.data() + name.size() ? seconds : 0;
}

}  // namespace

std::string TKSDKEventCache::cacheDirectory() {
  std::string path = FileSystem::join(Platform::container()->cachesDirectory(), kDirectoryName);
  logPathOnce(path);
  if (!FileSystem::isSymbolicLink(path) && !FileSystem::isDirectory(path)) {
    if (const auto ec = FileSystem::createDirectories(path, 0700)) {
      const std::string text = formatString("Failed to create cache dir: %@", ec.message());
      tklog("[CACHE] %@", text);
      TKSDKLog::logException("TKSDKEventCache_cacheDirectory", text);
    }
  }
  return path;
}

void TKSDKEventCache::cacheEvent(TKSDKEvent* event) { write(event, FileSystem::Durability::immediate); }

void TKSDKEventCache::cacheEventDeferred(TKSDKEvent* event) { write(event, FileSystem::Durability::deferred); }

void TKSDKEventCache::commitWrites() {
  const auto usable = usableDirectory();
  if (!usable) return;
  // The files are complete under their names either way; what failed is only the promise
  // that they outlive a power cut.
  if (const auto ec = FileSystem::syncFileSystemOf(*usable)) {
    tklog("[CACHE] %@", formatString("Could not make the cached requests durable: %@", ec.message()));
  }
}

bool TKSDKEventCache::looksFull() { return EntryCount::shared().looksFull(); }

void TKSDKEventCache::write(TKSDKEvent* event, FileSystem::Durability durability) {
  if (event == nullptr) return;
  const auto usable = usableDirectory();
  if (!usable) return;
  const std::string& directory = *usable;
  auto& counted = EntryCount::shared();
  std::size_t entries = counted.entries(directory, false);
  if (entries >= kMaxEntries) entries = counted.recountWhenFull(directory);
  if (entries >= kMaxEntries) {
    tklog("[CACHE] Cache reached limit - not caching event...");
    return;
  }
  tklog("[CACHE] Caching request...(cache size: %tu)", entries);

  // A body the property-list format cannot hold leaves no file, and says nothing: the
  // request still goes out from memory.
  const auto bytes = encode(*event);
  if (!bytes) return;

  // Named after the caching time. Writes within the same 0.1 ms would share a name, so
  // a taken name moves on by 0.1 ms until one is free; the name stays the caching time
  // to that precision, and the order of the names stays the order of the writes.
  //
  // A burst writes a file every few microseconds and runs ahead of the clock: the search
  // starts behind the last name given instead of trying every name the burst already took
  // (and a name freed meanwhile, which would sort a newer request before older ones). Only
  // while that name is near the clock: one set back keeps names close to caching times.
  const auto firstTick = counted.firstNameTick(directory, std::llround(nowSinceReferenceDate() * kTicksPerSecond));
  auto usedTick = firstTick;
  const auto nameForAttempt = [firstTick, &usedTick](std::uint64_t attempt) {
    usedTick = firstTick + static_cast<long long>(attempt);
    return formatString("%.4f", static_cast<double>(usedTick) / kTicksPerSecond) + std::string(kFileExtension);
  };
  if (auto path = TKSDKEventCacheFile::publish(directory, *bytes, nameForAttempt, nullptr, durability)) {
    counted.written(directory, usedTick);
    event->setFilePath(std::move(*path));
  }
}

std::vector<TKSDKEvent> TKSDKEventCache::cachedEvents() {
  std::vector<TKSDKEvent> kept;
  const auto usable = usableDirectory();
  if (!usable) return kept;
  const std::string& directory = *usable;
  const double now = nowSinceReferenceDate();
  for (const auto& name : FileSystem::listDirectory(directory)) {
    const std::string path = FileSystem::join(directory, name);
    if (TKSDKEventCacheFile::isTemporaryName(name)) {
      // A writer killed mid-write leaves its unfinished file: never a record, and
      // nobody will finish it.
      if (TKSDKEventCacheFile::isAbandonedTemporary(name)) FileSystem::removeFile(path);
      continue;
    }
    // Whatever else is there is not the cache's to read, let alone delete.
    if (!isRecordName(name) || FileSystem::isDirectory(path)) continue;

    TKSDKEvent record = TKSDKEvent::fromFilePath(path);
    if (!decode(path, record)) {
      tklog("[CACHE] %@", formatString("Could not read %@ now; it stays for a later replay", path));
      continue;
    }
    const double timeInCache = now - cachingTimeOf(name);
    if (!record.isValid()) {
      deleteEvent(&record);
      continue;
    }
    record.setURL(*record.URL() + formatString("&timeincache=%.4f&isCachedRequest=true", timeInCache));
    kept.push_back(std::move(record));
  }
  EntryCount::shared().forget();  // what was read and deleted here, and by whom before
  std::sort(kept.begin(), kept.end(),
            [](const TKSDKEvent& a, const TKSDKEvent& b) { return *a.filePath() < *b.filePath(); });
  return kept;
}

std::int8_t TKSDKEventCache::deleteEvent(const TKSDKEvent* event) { return remove(event, false); }

std::int8_t TKSDKEventCache::deleteEventKeepingStorage(const TKSDKEvent* event) { return remove(event, true); }

void TKSDKEventCache::releaseKeptStorage() { TKSDKEventCacheFile::dropKeptFiles(); }

std::int8_t TKSDKEventCache::remove(const TKSDKEvent* event, bool keepStorage) {
  if (event == nullptr) {
    tklog("[CACHE] Unable to delete non-existing event");
    return kNoEvent;
  }
  const auto& path = event->filePath();
  if (!path || path->empty()) {
    tklog("[CACHE] Event exists, but file path is nil or empty");
    return kNoFilePath;
  }
  // One call: unlink (or rename) says whether the file was there.
  std::error_code ec;
  const bool removed = TKSDKEventCacheFile::retire(*path, keepStorage, &ec);
  if (!removed && !ec) {
    tklog("[CACHE] File doesn't exist at path: %@", *path);
    return kNoFile;
  }
  tklog("[CACHE] Deleting file: %@", *path);
  if (ec) {
    const std::string text = formatString("Error deleting file: %@, %@", *path, ec.message());
    tklog("[CACHE] %@", text);
    TKSDKLog::logException("TKSDKEventCache_deleteEvent", text);
    return kRemovalFailed;
  }
  EntryCount::shared().removed(path->substr(0, path->rfind('/')));
  return kDeleted;
}

}  // namespace trakelle
