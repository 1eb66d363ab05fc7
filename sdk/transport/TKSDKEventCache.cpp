#include "transport/TKSDKEventCache.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "platform/time/Clock.h"
#include "platform/storage/Container.h"
#include "platform/io/FileSystem.h"
#include "platform/io/LockedFile.h"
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

constexpr std::string_view kLedgerName = TKSDKEventCache::kLedgerName;
// "<entries> <last name's tick>\n", both fixed width, so a rewrite covers the old text.
constexpr std::size_t kLedgerBytes = 42;
// Thirty days.
constexpr double kFarAheadSeconds = 30 * 86'400.0;

// The tick of a record's name ("%.4f.plist"); nothing for any other name.
std::optional<long long> tickOfName(std::string_view name) {
  if (!name.ends_with(kFileExtension)) return std::nullopt;
  name.remove_suffix(kFileExtension.size());
  const auto dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || name.size() - dot - 1 != 4) return std::nullopt;
  long long seconds = 0;
  long long fraction = 0;
  const auto whole = std::from_chars(name.data(), name.data() + dot, seconds);
  const auto part = std::from_chars(name.data() + dot + 1, name.data() + name.size(), fraction);
  if (whole.ec != std::errc() || whole.ptr != name.data() + dot || part.ec != std::errc() ||
      part.ptr != name.data() + name.size() || name[dot + 1] == '-' || seconds < 0 ||
      seconds > std::numeric_limits<long long>::max() / 20'000) {
    return std::nullopt;
  }
  return seconds * static_cast<long long>(kTicksPerSecond) + fraction;
}

bool decode(const std::string& path, TKSDKEvent& record);

// What the directory holds, as every process of the container sees it: the number of its
// entries and the greatest name given there. Both are kept in a small file of the
// directory, read and written under an advisory lock of the directory itself, which every
// writer, deleter and replayer of every process takes. Listing a directory that thousands
// of requests have passed through costs more than writing a request, so it is listed only
// once per start (the file may lag behind: a process of an older client writes records
// without counting them), when the file cannot tell (new, gone, not ours), when the count
// says full (to be sure before a request is left uncached, at most once a second), when a
// deletion finds the count already at nothing, and at a replay. Where the file cannot be
// had, the lock still holds and every write counts the directory; where not even the
// directory can be locked, or another process holds it for too long (stopped in a
// debugger, say), this process counts alone.
//
// The file is only content: whoever deletes or replaces it takes nobody's lock away, and
// each hold checks that the file it has open is still the one at the name.
//
// The same lock covers the claims on records: a process holds an advisory lock on each
// record it wrote or took for replay, until the file goes; a replay passes by the records
// another process holds, so a record is sent by one process only. The kernel drops a
// process's locks when it ends, so a claim never outlives its process.
class Ledger {
 public:
  struct Entries {
    std::size_t count = 0;
    std::optional<long long> lastTick;  // the greatest name given, as far as anyone knows
  };

  static Ledger& shared() {
    static auto* ledger = new Ledger();  // used until exit, from any thread
    return *ledger;
  }

  // The ledger of `directory` held by this thread: other threads of this process and
  // other processes wait. A hold of another directory than the cache's own (a record
  // from elsewhere) coordinates with nobody.
  class Hold {
   public:
    Hold(Ledger& ledger, const std::string& directory, bool adopt = true) : ledger_(ledger), guard_(ledger.mutex_) {
      ours_ = ledger_.enter(directory, adopt);
    }
    ~Hold() {
      if (ours_) ledger_.leave();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool ours() const { return ours_; }
    Ledger* operator->() { return &ledger_; }

   private:
    Ledger& ledger_;
    std::lock_guard<std::mutex> guard_;
    bool ours_ = false;
  };

  // What the ledger says, from the directory itself when it cannot tell or `recount` asks.
  Entries entries(bool recount) {
    if (mode_ == Mode::alone) {
      if (!recount && seenValid_) return seen_;
      return remember(list());
    }
    if (!recount && reconciled_) {
      if (auto known = readShared()) return remember(*known);
    }
    Entries listed = list();
    reconciled_ = true;
    store(listed);
    return listed;
  }
  // At the limit the directory is listed again to be sure, though not more than once a
  // second: in a burst the cache stays full for a while, and every request would list it.
  Entries recountWhenFull(const Entries& known) {
    const double now = Platform::clock()->uptime();
    if (now >= lastRecount_ && now - lastRecount_ < 1.0) return known;
    lastRecount_ = now;
    return entries(true);
  }
  void store(const Entries& entries) {
    remember(entries);
    if (mode_ != Mode::ledger) return;
    const auto text = formatString("%020llu %020lld\n", static_cast<unsigned long long>(entries.count),
                                   entries.lastTick.value_or(-1));
    if (text.size() != kLedgerBytes || file_->write(text, cut_)) {
      reconciled_ = false;  // what the file says now is anyone's guess: counted again
      return;
    }
    cut_ = false;
    vouched_ = entries.lastTick;
  }
  // A record of the directory is gone.
  void removed() {
    if (mode_ == Mode::ledger) {
      const auto known = reconciled_ ? readShared() : std::nullopt;
      if (known && known->count > 0) {
        store({known->count - 1, known->lastTick});
      } else {
        // Nothing counted, yet a record went: someone wrote without counting.
        reconciled_ = true;
        store(list());
      }
      return;
    }
    if (seen_.count > 0) --seen_.count;
    remember(seen_);
  }
  bool looksFull() const { return seenCount_.load(std::memory_order_relaxed) >= TKSDKEventCache::kMaxEntries; }

  enum class Claim { taken, heldElsewhere, gone, notAFile };
  // Claims the record at `path` for this process.
  Claim claim(const std::string& path) {
    if (claims_.contains(path)) return Claim::taken;
    std::error_code ec;
    auto file = LockedFile::open(path, false, &ec);
    if (!file) return ec == std::errc::no_such_file_or_directory ? Claim::gone : Claim::notAFile;
    if (!file->tryLock()) return Claim::heldElsewhere;
    // Delivered and deleted by its holder between the open and the lock.
    if (!file->isAt(path)) return Claim::gone;
    claims_.emplace(path, std::move(file));
    return Claim::taken;
  }
  bool holds(const std::string& path) const { return claims_.contains(path); }
  void release(const std::string& path) { claims_.erase(path); }

 private:
  // How this hold knows the count: from the file, from a listing under the lock, or
  // without the lock from what this process saw.
  enum class Mode { ledger, listing, alone };

  // Far longer than anyone holds the lock for a write, far shorter than a request may
  // wait before it is on its way.
  static constexpr double kLockWaitSeconds = 0.5;

  bool enter(const std::string& directory, bool adopt) {
    if (directory != directory_) {
      if (!adopt) return false;
      directory_ = directory;
      ledgerPath_ = FileSystem::join(directory, kLedgerName);
      file_.reset();
      remember({});
      seenValid_ = false;
      reconciled_ = false;
      vouched_.reset();
      lastRecount_ = -1;
      std::erase_if(claims_, [&](const auto& claim) { return !claim.first.starts_with(directory + "/"); });
      directoryLock_ = LockedFile::openDirectory(directory);
    }
    mode_ = Mode::alone;
    if (directoryLock_) {
      if (const auto ec = directoryLock_->lock(kLockWaitSeconds)) {
        lockRefused(ec);
        return true;
      }
      locked_ = directoryLock_.get();
      if (!file_ || !file_->isAt(ledgerPath_)) openLedger();
      mode_ = file_ ? Mode::ledger : Mode::listing;
      return true;
    }
    // A directory that cannot be opened for its lock: the file's own lock, which every
    // process in the same plight takes, and which must be the file at the name.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!file_) openLedger();
      if (!file_) break;
      if (const auto ec = file_->lock(kLockWaitSeconds)) {
        lockRefused(ec);
        return true;
      }
      if (file_->isAt(ledgerPath_)) {
        locked_ = file_.get();
        mode_ = Mode::ledger;
        break;
      }
      file_->unlock();
      file_.reset();
    }
    return true;
  }
  void leave() {
    if (locked_) locked_->unlock();
    locked_ = nullptr;
  }
  void openLedger() {
    file_ = LockedFile::open(ledgerPath_, true);
    reconciled_ = false;
    cut_ = false;
  }
  void lockRefused(const std::error_code& ec) {
    // What this hold writes the file does not hear of: the next hold counts the directory.
    reconciled_ = false;
    const std::string why = ec == std::errc::timed_out ? "it does not let go" : ec.message();
    tklog("[CACHE] %@", formatString("Cache is locked by another process of the app (%@): this request is counted "
                                     "by this process alone",
                                     why));
  }

  std::optional<Entries> readShared() {
    if (mode_ != Mode::ledger) return std::nullopt;
    const auto text = file_->read(kLedgerBytes + 1);
    if (!text) return std::nullopt;
    // Of another size than ours: rewritten whole, or it would never be ours again.
    if (text->size() != kLedgerBytes) cut_ = true;
    if (text->size() != kLedgerBytes || text->back() != '\n') return std::nullopt;
    unsigned long long count = 0;
    long long tick = 0;
    const char* end = text->data() + text->size() - 1;
    const auto first = std::from_chars(text->data(), end, count);
    if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ') return std::nullopt;
    const auto second = std::from_chars(first.ptr + 1, end, tick);
    if (second.ec != std::errc() || second.ptr != end || count > 1'000'000) return std::nullopt;
    // The file is outside input too: a name it claims far ahead of the clock is not trusted,
    // unless this process wrote one there itself (the date moved back since), or the
    // others went on from it.
    if (tick >= farAheadTick() && !(vouched_ && tick >= *vouched_ && tick - *vouched_ < kFarAheadTicks)) {
      return std::nullopt;
    }
    Entries entries{.count = static_cast<std::size_t>(count), .lastTick = std::nullopt};
    if (tick >= 0) entries.lastTick = tick;
    return entries;
  }

  Entries list() const {
    Entries entries;
    std::error_code ec;
    const long long farAhead = farAheadTick();
    for (const auto& name : FileSystem::listDirectory(directory_, &ec)) {
      // Files still being written are not entries yet, and the ledger is none.
      if (TKSDKEventCacheFile::isTemporaryName(name) || name == kLedgerName) continue;
      ++entries.count;
      const auto tick = tickOfName(name);
      if (!tick || (entries.lastTick && *tick <= *entries.lastTick)) continue;
      // A name far ahead of the clock is followed only when it is one of our records
      // (written before the date moved back): anything else claiming it is not.
      if (*tick >= farAhead) {
        TKSDKEvent record = TKSDKEvent::fromFilePath(FileSystem::join(directory_, name));
        if (!decode(*record.filePath(), record) || !record.isValid()) continue;
      }
      entries.lastTick = tick;
    }
    // A name given but gone since still counts: names never go back.
    if (seen_.lastTick && (!entries.lastTick || *seen_.lastTick > *entries.lastTick)) entries.lastTick = seen_.lastTick;
    return entries;
  }

  static constexpr long long kFarAheadTicks = static_cast<long long>(kFarAheadSeconds * kTicksPerSecond);
  // A name far ahead of any clock is no caching time (a hostile file, say): following it
  // would date every later record there.
  static long long farAheadTick() { return std::llround(nowSinceReferenceDate() * kTicksPerSecond) + kFarAheadTicks; }

  Entries remember(const Entries& entries) {
    seen_ = entries;
    seenValid_ = true;
    seenCount_.store(entries.count, std::memory_order_relaxed);
    return entries;
  }

  std::mutex mutex_;
  std::string directory_;
  std::string ledgerPath_;
  std::unique_ptr<LockedFile> directoryLock_;
  std::unique_ptr<LockedFile> file_;
  LockedFile* locked_ = nullptr;  // what this hold locked
  Mode mode_ = Mode::alone;
  bool reconciled_ = false;           // the file was checked against the directory since it was opened
  bool cut_ = false;                  // the file is not of our size: the next write cuts it to ours
  std::optional<long long> vouched_;  // the last name this process wrote into the file
  Entries seen_;                      // the last count this process saw
  bool seenValid_ = false;
  std::atomic<std::size_t> seenCount_{0};
  double lastRecount_ = -1;
  std::map<std::string, std::unique_ptr<LockedFile>> claims_;
};

// With the ledger of the record's directory held (or the record from elsewhere).
std::int8_t removeRecord(Ledger::Hold& ledger, const TKSDKEvent* event, bool keepStorage) {
  const std::string& path = *event->filePath();
  // One call: unlink (or rename) says whether the file was there.
  std::error_code ec;
  const bool removed = TKSDKEventCacheFile::retire(path, keepStorage, &ec);
  // The claim goes with the name, before the file could be written over for another record.
  ledger->release(path);
  if (!removed && !ec) {
    tklog("[CACHE] File doesn't exist at path: %@", path);
    return TKSDKEventCache::kNoFile;
  }
  tklog("[CACHE] Deleting file: %@", path);
  if (ec) {
    const std::string text = formatString("Error deleting file: %@, %@", path, ec.message());
    tklog("[CACHE] %@", text);
    TKSDKLog::logException("TKSDKEventCache_deleteEvent", text);
    return TKSDKEventCache::kRemovalFailed;
  }
  if (ledger.ours()) ledger->removed();
  return TKSDKEventCache::kDeleted;
}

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
  return *xml.bytes();
}

// A read that failed for a reason of the moment (the disk, the process's limits), not
// because of what the file is: the record may be whole, and stays for a later replay.
bool isPassingReadError(const std::error_code& ec) {
  static const std::errc kPassing[] = {std::errc::io_error,
                                       std::errc::permission_denied,
                                       std::errc::too_many_files_open,
                                       std::errc::too_many_files_open_in_system,
                                       std::errc::not_enough_memory,
                                       std::errc::interrupted,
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

bool TKSDKEventCache::looksFull() { return Ledger::shared().looksFull(); }

void TKSDKEventCache::write(TKSDKEvent* event, FileSystem::Durability durability) {
  if (event == nullptr) return;
  const auto usable = usableDirectory();
  if (!usable) return;
  const std::string& directory = *usable;
  Ledger::Hold ledger(Ledger::shared(), directory);
  auto entries = ledger->entries(false);
  if (entries.count >= kMaxEntries) entries = ledger->recountWhenFull(entries);
  if (entries.count >= kMaxEntries) {
    tklog("[CACHE] Cache reached limit - not caching event...");
    return;
  }
  tklog("[CACHE] Caching request...(cache size: %tu)", entries.count);

  // A body the property-list format cannot hold leaves no file, and says nothing: the
  // request still goes out from memory.
  const auto bytes = encode(*event);
  if (!bytes) return;

  // Named after the caching time, but never at or below a name already given in this
  // directory, by any process: replay goes by the names, and a date moved back (or a
  // burst that runs ahead of the clock) must not sort a newer request before older ones.
  // A taken name moves on by 0.1 ms until one is free.
  const long long clockTick = std::llround(nowSinceReferenceDate() * kTicksPerSecond);
  const long long firstTick = entries.lastTick ? std::max(clockTick, *entries.lastTick + 1) : clockTick;
  auto usedTick = firstTick;
  const auto nameForAttempt = [firstTick, &usedTick](std::uint64_t attempt) {
    usedTick = firstTick + static_cast<long long>(attempt);
    return formatString("%.4f", static_cast<double>(usedTick) / kTicksPerSecond) + std::string(kFileExtension);
  };
  // Counted before the name appears: a process killed in between leaves the count one
  // high, which costs a recount, never a record past the limit.
  ledger->store({entries.count + 1, firstTick});
  auto path = TKSDKEventCacheFile::publish(directory, *bytes, nameForAttempt, nullptr, durability);
  if (!path) {
    ledger->store(entries);
    return;
  }
  if (usedTick != firstTick) ledger->store({entries.count + 1, usedTick});
  // Claimed before anyone else can look: another process's replay takes the ledger first.
  (void)ledger->claim(*path);
  event->setFilePath(std::move(*path));
}

std::vector<TKSDKEvent> TKSDKEventCache::cachedEvents() {
  std::vector<TKSDKEvent> kept;
  const auto usable = usableDirectory();
  if (!usable) return kept;
  const std::string& directory = *usable;
  // A record whose file cannot be deleted once delivered would be sent again by every
  // start: such a cache is left as it is, and said so once per replay.
  if (const auto ec = FileSystem::checkChangeableDirectory(directory)) {
    tklog("[CACHE] %@", formatString("Cache dir cannot be changed (%@): its requests are not sent again, as they "
                                     "could not be deleted once delivered",
                                     ec.message()));
    return kept;
  }
  const double now = nowSinceReferenceDate();
  Ledger::Hold ledger(Ledger::shared(), directory);
  std::size_t heldElsewhere = 0;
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

    // Another live process wrote it or replays it, and sends it.
    const bool claimedBefore = ledger->holds(path);
    // What cannot be locked is no file of ours either: the read below finds it invalid.
    if (!claimedBefore) {
      const auto claim = ledger->claim(path);
      if (claim == Ledger::Claim::heldElsewhere) ++heldElsewhere;
      if (claim == Ledger::Claim::heldElsewhere || claim == Ledger::Claim::gone) continue;
    }
    TKSDKEvent record = TKSDKEvent::fromFilePath(path);
    if (!decode(path, record)) {
      tklog("[CACHE] %@", formatString("Could not read %@ now; it stays for a later replay", path));
      if (!claimedBefore) ledger->release(path);
      continue;
    }
    const double timeInCache = now - cachingTimeOf(name);
    if (!record.isValid()) {
      removeRecord(ledger, &record, false);
      continue;
    }
    record.setURL(*record.URL() + formatString("&timeincache=%.4f&isCachedRequest=true", timeInCache));
    kept.push_back(std::move(record));
  }
  if (heldElsewhere > 0) {
    tklog("[CACHE] %@", formatString("%@ cached requests are held by another process of the app, which sends them",
                                     std::to_string(heldElsewhere)));
  }
  ledger->entries(true);  // what was read and deleted here, and by whom before
  // By the names' numbers: as text a name of ten integer digits (from 2033 on, or after
  // the date was set that far) would sort before every name of nine.
  const auto tickOfPath = [](const std::string& path) {
    return tickOfName(std::string_view(path).substr(path.rfind('/') + 1));
  };
  std::sort(kept.begin(), kept.end(), [&](const TKSDKEvent& a, const TKSDKEvent& b) {
    return std::pair(tickOfPath(*a.filePath()), *a.filePath()) < std::pair(tickOfPath(*b.filePath()), *b.filePath());
  });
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
  const auto slash = path->rfind('/');
  Ledger::Hold ledger(Ledger::shared(), slash == std::string::npos ? "." : path->substr(0, slash), false);
  return removeRecord(ledger, event, keepStorage);
}

std::size_t TKSDKEventCache::fileCount() {
  const auto directory = usableDirectory();
  if (!directory) return 0;
  const auto names = FileSystem::listDirectory(*directory);
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& name) { return isRecordName(name); }));
}

}  // namespace trakelle
