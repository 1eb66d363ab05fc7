#include "journal/TKSDKJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/ForkGuard.h"
#include "platform/base/Platform.h"
#include "platform/data/Format.h"
#include "platform/data/PackedValue.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/io/FileFaults.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Container.h"

namespace trakelle {
namespace {

// The file: a header, then frames back to back, each 8-aligned.
//   header: "TKJOURN1", u64 generation, 16 bytes reserved
//   frame:  u32 magic, u32 payload length, u64 generation, u32 CRC-32C (length, generation,
//           payload), u16 state, 2 bytes reserved, payload
//   payload: f64 time of the call, u32 options, the packed name and values
constexpr char kFileMagic[8] = {'T', 'K', 'J', 'O', 'U', 'R', 'N', '1'};
// The magic's last byte is the format's version.
constexpr std::size_t kVersionOffset = 7;
constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kGenerationOffset = 8;
constexpr std::uint32_t kFrameMagic = 0x524a4b54;  // "TKJR"
constexpr std::size_t kFrameBytes = 24;
constexpr std::size_t kStateOffset = 20;
constexpr std::size_t kPayloadFixedBytes = 12;
// A record's state, outside its checksum so that closing it is one store: its value in both
// bytes. One damaged bit gives two bytes that differ, which is read as damage, never as
// another state (an open record retired, or a delivered one reopened).
constexpr std::uint8_t kOpen = 0;
constexpr std::uint8_t kCached = 1;
constexpr std::uint8_t kRetired = 2;
std::uint16_t stateCode(std::uint8_t state) { return static_cast<std::uint16_t>(state | (state << 8)); }
std::optional<std::uint8_t> stateOf(const std::uint8_t* frame) {
  const std::uint8_t low = frame[kStateOffset];
  if (low != frame[kStateOffset + 1] || low > kRetired) return std::nullopt;
  return low;
}
// Earlier than any call this client can have recorded, or ahead of the clock by more than
// it drifts: not a time the call was made.
constexpr double kEarliestCallTime = 978'307'200.0;  // 2001-01-01
constexpr double kAllowedSkewSeconds = 600.0;
// Pages of a new generation that the old one had touched are given back past this much.
constexpr std::size_t kReleaseAbove = 256u << 10;
// A page of the file first written from the caller's thread costs a fault of several
// microseconds (tens of them in a burst, one every few dozen events): a background thread
// maps this much ahead of the writer, and again once the writer is halfway into it.
constexpr std::size_t kPopulateAhead = 1u << 20;

std::size_t aligned(std::size_t n) { return (n + 7) & ~static_cast<std::size_t>(7); }

// CRC-32C (Castagnoli), four bytes a step.
struct CrcTables {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (std::size_t s = 1; s < 4; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};
const CrcTables& crcTables() {
  static const CrcTables tables;
  return tables;
}

std::uint32_t crcUpdate(std::uint32_t crc, const void* data, std::size_t size) {
  const auto& t = crcTables().t;
  const auto* p = static_cast<const std::uint8_t*>(data);
  crc = ~crc;
  while (size >= 4) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    crc ^= word;
    crc = t[3][crc & 0xff] ^ t[2][(crc >> 8) & 0xff] ^ t[1][(crc >> 16) & 0xff] ^ t[0][crc >> 24];
    p += 4;
    size -= 4;
  }
  while (size-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

std::uint32_t frameCrc(std::uint32_t length, std::uint64_t generation, const std::uint8_t* payload) {
  std::uint8_t head[12];
  std::memcpy(head, &length, 4);
  std::memcpy(head + 4, &generation, 8);
  return crcUpdate(crcUpdate(0, head, sizeof head), payload, length);
}

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Whether the packed name and values read back whole, with nothing left over: a record
// whose checksum holds may still have been made by someone else.
bool isWellFormedEvent(std::string_view packed) {
  const auto name = PackedValue::takeTextChecked(packed);
  if (!name || packed.empty()) return false;
  const char hasValues = packed.front();
  packed.remove_prefix(1);
  if (hasValues == 0) return packed.empty();
  if (hasValues != 1) return false;
  return PackedValue::takeChecked(packed).has_value() && packed.empty();
}

void say(const std::string& text) { tklog("[JOURNAL] %@", text); }

// The file's blocks, taken before the mapping is written: a store through a shared mapping
// with no block behind it is a SIGBUS on a full disk, where this is an error.
int reserve(int fd, const std::string& path) {
  if (const int error = FileFaults::checkPath(path)) return error;
  if (const int error = FileFaults::check(FileCall::write)) return error;
  return ::posix_fallocate(fd, 0, static_cast<off_t>(TKSDKJournal::kMaxBytes));
}

// A new file at `path`, locked, reserved and mapped; on failure nothing is left of it and
// `error` says why.
struct MappedFile {
  int fd = -1;
  std::uint8_t* map = nullptr;
  std::string error;
};
MappedFile makeMappedFile(const std::string& path) {
  MappedFile made;
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    made.error = formatString("not made (%@)", std::string(std::strerror(errno)));
    return made;
  }
  const auto fail = [&](std::string why) {
    ::close(fd);
    ::unlink(path.c_str());
    made.error = std::move(why);
    return made;
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail("not locked");
  if (const int error = reserve(fd, path))
    return fail(formatString("not reserved (%@)", std::string(std::strerror(error))));
  void* map = ::mmap(nullptr, TKSDKJournal::kMaxBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail(formatString("not mapped (%@)", std::string(std::strerror(errno))));
  made.fd = fd;
  made.map = static_cast<std::uint8_t*>(map);
  return made;
}

// Writes a frame whose magic goes last: until it is there, a reader sees the end of the
// journal.
void writeFrame(std::uint8_t* frame, std::uint64_t generation, double calledAt, std::uint32_t options,
                std::string_view packed, std::uint8_t state) {
  std::uint8_t* payload = frame + kFrameBytes;
  store(payload, calledAt);
  store(payload + 8, options);
  std::memcpy(payload + kPayloadFixedBytes, packed.data(), packed.size());
  const auto length = static_cast<std::uint32_t>(kPayloadFixedBytes + packed.size());
  store(frame + 4, length);
  store(frame + 8, generation);
  store(frame + 16, frameCrc(length, generation, payload));
  store(frame + kStateOffset, stateCode(state));
  store(frame, kFrameMagic);
}

struct Registry {
  std::mutex mutex;
  std::string caches;
  std::weak_ptr<TKSDKJournal> journal;
};
Registry& registry() {
  static auto& r = *new Registry();
  return r;
}

// The journal an earlier run left, mapped for reading: a regular file of this user, one
// link, not larger than the journal ever is. Anything else (a link, a FIFO, a device, a
// huge file) is refused as a whole and removed; a link itself goes, never what it points
// to. The file is mapped, not read, since it is mostly a hole: only its used part is
// touched.
class EarlierJournal {
 public:
  enum class Outcome { none, mapped, heldByAnotherProcess, inTheWay };
  explicit EarlierJournal(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      if (errno != ENOENT) refuse(path, std::strerror(errno));
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      refuse(path, "cannot be examined");
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      refuse(path, "not a regular file");
      return;
    }
    if (st.st_uid != ::geteuid() || st.st_nlink != 1) {
      refuse(path, "not this app's own file");
      return;
    }
    if (static_cast<std::uint64_t>(st.st_size) > TKSDKJournal::kMaxBytes) {
      refuse(path, "larger than a journal can be");
      return;
    }
    // Another live process of the app writes it: its records are its own to retire.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      outcome_ = Outcome::heldByAnotherProcess;
      return;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return;
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) {
      refuse(path, std::strerror(errno));
      return;
    }
    map_ = map;
    outcome_ = Outcome::mapped;
  }
  ~EarlierJournal() {
    if (map_ != nullptr) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  EarlierJournal(const EarlierJournal&) = delete;
  EarlierJournal& operator=(const EarlierJournal&) = delete;

  Outcome outcome() const { return outcome_; }
  std::string_view bytes() const { return {static_cast<const char*>(map_), map_ ? size_ : 0}; }

 private:
  void refuse(const std::string& path, const std::string& why) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      say(formatString("Journal refused (%@), removed: %@", why, path));
      return;
    }
    // A folder, say: what stays at the path would take the new file's place from it.
    say(formatString("Journal refused (%@), cannot be removed (%@): %@", why, std::string(std::strerror(errno)), path));
    outcome_ = Outcome::inTheWay;
  }
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  Outcome outcome_ = Outcome::none;
};

}  // namespace

std::string TKSDKJournal::pathForCachesDirectory(const std::string& caches) {
  return FileSystem::join(FileSystem::join(caches, kDirectoryName), kFileName);
}

std::vector<TKSDKJournal::Entry> TKSDKJournal::parse(std::string_view bytes, std::string* refusal) {
  std::vector<Entry> entries;
  const auto refuse = [&](const char* why) {
    if (refusal) *refusal = why;
    return std::vector<Entry>{};
  };
  if (bytes.empty()) return entries;
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kFileMagic, sizeof kFileMagic) != 0) {
    return refuse("not a journal");
  }
  if (bytes.size() > kMaxBytes) return refuse("larger than a journal can be");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto generation = load<std::uint64_t>(data + kGenerationOffset);
  std::size_t at = kHeaderBytes;
  std::size_t damaged = 0;
  std::size_t frames = 0;
  // The first frame that does not hold ends the journal: what follows it was written
  // after it, so it is a torn tail or an older generation's leftovers.
  while (at + kFrameBytes <= bytes.size() && frames < kMaxRecords) {
    const std::uint8_t* frame = data + at;
    if (load<std::uint32_t>(frame) != kFrameMagic) break;
    const auto length = load<std::uint32_t>(frame + 4);
    if (load<std::uint64_t>(frame + 8) != generation) break;
    if (length < kPayloadFixedBytes || length > bytes.size() - at - kFrameBytes) {
      ++damaged;
      break;
    }
    const std::uint8_t* payload = frame + kFrameBytes;
    if (frameCrc(length, generation, payload) != load<std::uint32_t>(frame + 16)) {
      ++damaged;
      break;
    }
    ++frames;
    const auto state = stateOf(frame);
    const std::string_view packed(reinterpret_cast<const char*>(payload) + kPayloadFixedBytes,
                                  length - kPayloadFixedBytes);
    if (!state) {
      ++damaged;  // delivered or not, nobody can tell: neither sent twice nor dropped unsaid
    } else if (*state == kOpen) {
      if (isWellFormedEvent(packed)) {
        entries.push_back(Entry{0, load<double>(payload), load<std::uint32_t>(payload + 8), std::string(packed)});
      } else {
        ++damaged;  // its checksum holds, its content does not: passed by, never built
      }
    }
    at += kFrameBytes + aligned(length);
  }
  if (damaged > 0 && refusal) *refusal = "damaged records passed by";
  return entries;
}

bool TKSDKJournal::isPlausibleCallTime(double calledAt, double now) {
  return std::isfinite(calledAt) && calledAt >= kEarliestCallTime && calledAt <= now + kAllowedSkewSeconds;
}

std::shared_ptr<TKSDKJournal> TKSDKJournal::forCurrentContainer() {
  // A forked child owns nothing of the client: the mapping it inherited is its parent's.
  ForkGuard::install();
  if (ForkGuard::isForkedChild()) return nullptr;
  const auto container = Platform::container();
  if (!container) return nullptr;
  const std::string caches = container->cachesDirectory();
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  if (r.caches == caches) {
    if (auto journal = r.journal.lock()) return journal;
  }
  auto journal = open(caches);
  r.caches = caches;
  r.journal = journal;
  return journal;
}

std::shared_ptr<TKSDKJournal> TKSDKJournal::open(const std::string& caches) {
  const std::string directory = FileSystem::join(caches, kDirectoryName);
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    if (const auto ec = FileSystem::createDirectories(directory, 0700)) {
      say(formatString("Journal folder not made (%@): events are protected only once cached", ec.message()));
      return nullptr;
    }
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    say(formatString("Journal folder is not a plain folder of this app, not used: %@", directory));
    return nullptr;
  } else if ((st.st_mode & 077) != 0) {
    // Made looser by someone else: the records are the app's own.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool tightened = dirFd >= 0 && ::fchmod(dirFd, 0700) == 0;
    if (dirFd >= 0) ::close(dirFd);
    if (!tightened) {
      say(formatString("Journal folder is open to others and cannot be closed, not used: %@", directory));
      return nullptr;
    }
  }

  const std::string path = FileSystem::join(directory, kFileName);
  std::vector<Entry> carried;
  std::uint64_t generation = 1;
  // Held until the new file is in place, so no other process takes the same records.
  EarlierJournal earlier(path);
  if (earlier.outcome() == EarlierJournal::Outcome::heldByAnotherProcess) {
    say(formatString("Journal in use by another process of the app, not used: %@", path));
    return nullptr;
  }
  if (earlier.outcome() == EarlierJournal::Outcome::inTheWay) {
    say("Journal not used: events are protected only once cached");
    return nullptr;
  }
  if (earlier.outcome() == EarlierJournal::Outcome::mapped) {
    const std::string_view bytes = earlier.bytes();
    // A later build's journal is that build's to read: going back a version leaves it be.
    if (bytes.size() >= sizeof kFileMagic && std::memcmp(bytes.data(), kFileMagic, kVersionOffset) == 0 &&
        static_cast<unsigned char>(bytes[kVersionOffset]) > static_cast<unsigned char>(kFileMagic[kVersionOffset])) {
      say(formatString("Journal of a later version left as it is, not used: events are protected only once cached: %@",
                       path));
      return nullptr;
    }
    std::string refusal;
    carried = parse(bytes, &refusal);
    if (!refusal.empty()) say(formatString("Journal %@: %@", refusal, path));
    if (bytes.size() >= kHeaderBytes) {
      generation = load<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + kGenerationOffset) + 1;
    }
  }

  // The open records are carried into a new file, which takes the old one's place only
  // once it holds them all: a process that dies meanwhile leaves the old one to the next.
  const std::string fresh = path + ".new";
  const MappedFile made = makeMappedFile(fresh);
  if (made.map == nullptr) {
    say(formatString("Journal %@: events are protected only once cached", made.error));
    return nullptr;
  }
  auto journal = std::make_shared<TKSDKJournal>(Private{}, directory, made.fd, made.map, generation);
  {
    std::lock_guard guard(journal->mutex_);
    journal->lookAheadIfDue();
    for (auto& entry : carried) {
      entry.handle = journal->appendLocked(entry.calledAt, entry.options, entry.packed);
      if (entry.handle != 0) journal->replay_.push_back(std::move(entry));
    }
  }
  int renameError = FileFaults::check(FileCall::rename);
  if (renameError == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) renameError = errno;
  if (renameError != 0) {
    // Records written to a file the next start does not read would be lost unsaid; the
    // earlier file, still in place, keeps its own for a later start.
    say(formatString("Journal not put in place (%@): events are protected only once cached",
                     std::string(std::strerror(renameError))));
    journal.reset();
    ::unlink(fresh.c_str());
    return nullptr;
  }
  return journal;
}

// Pages up to populatedTo are present and writable: the caller's thread takes no fault on
// them. Its own lock is held while it maps, so the mapping never goes from under it.
struct TKSDKJournal::Lookahead {
  std::mutex mutex;
  bool closing = false;  // under mutex
  std::uint8_t* map = nullptr;
  std::atomic<std::size_t> end{0};
  std::atomic<std::size_t> populatedTo{0};
  std::atomic<bool> posted{false};
};

TKSDKJournal::TKSDKJournal(Private, std::string directory, int fd, std::uint8_t* map, std::uint64_t generation)
    : directory_(std::move(directory)),
      fd_(fd),
      map_(map),
      generation_(generation),
      end_(kHeaderBytes),
      lookahead_(std::make_shared<Lookahead>()) {
  lookahead_->map = map_;
  lookahead_->end.store(end_);
  frames_.reserve(1024);
  std::memcpy(map_, kFileMagic, sizeof kFileMagic);
  store(map_ + kGenerationOffset, generation_);
}

TKSDKJournal::~TKSDKJournal() {
  // A forked child has no look-ahead thread, and its lock may have been taken for good by
  // a thread of the parent.
  if (!ForkGuard::isForkedChild()) {
    std::lock_guard guard(lookahead_->mutex);
    lookahead_->closing = true;
  }
  ::munmap(map_, kMaxBytes);
  ::close(fd_);
}

TKSDKJournal::Handle TKSDKJournal::append(double calledAt, std::uint32_t options, std::string_view packed) {
  if (ForkGuard::isForkedChild()) return 0;
  std::lock_guard guard(mutex_);
  return appendLocked(calledAt, options, packed);
}

TKSDKJournal::Handle TKSDKJournal::appendLocked(double calledAt, std::uint32_t options, std::string_view packed) {
  const std::size_t length = kPayloadFixedBytes + packed.size();
  const std::size_t need = kFrameBytes + aligned(length);
  const auto full = [&] { return frames_.size() >= kMaxRecords || need > kMaxBytes - end_; };
  // Steady logging keeps a record open at all times, so the file seldom empties: once it
  // is full and at least half of it is closed, its open records move to a new file.
  if (full() && !saidFull_ && open_ * 2 <= frames_.size()) (void)rewriteWithOpenRecordsLocked();
  if (full()) {
    if (!std::exchange(saidFull_, true)) {
      say("Journal full: events logged from now on are kept in memory only until they are cached");
    }
    return 0;
  }
  // The next frame's place is cleared of an older generation's bytes only by its magic
  // and generation check; nothing more to do here.
  writeFrame(map_ + end_, generation_, calledAt, options, packed, kOpen);
  const Handle handle = nextHandle_++;
  frames_.push_back(Frame{handle, static_cast<std::uint32_t>(end_)});
  end_ += need;
  ++open_;
  lookahead_->end.store(end_, std::memory_order_relaxed);
  lookAheadIfDue();
  return handle;
}

bool TKSDKJournal::rewriteWithOpenRecordsLocked() {
  const std::string path = FileSystem::join(directory_, kFileName);
  const std::string fresh = path + ".new";
  const MappedFile made = makeMappedFile(fresh);
  if (made.map == nullptr) {
    say(formatString("Journal not rewritten (%@)", made.error));
    return false;
  }
  const std::uint64_t generation = generation_ + 1;
  std::memcpy(made.map, kFileMagic, sizeof kFileMagic);
  store(made.map + kGenerationOffset, generation);
  std::vector<Frame> kept;
  kept.reserve(open_ + 1024);
  std::size_t end = kHeaderBytes;
  for (const Frame& frame : frames_) {
    const std::uint8_t* from = map_ + frame.offset;
    const std::uint8_t state = from[kStateOffset];
    if (state == kRetired) continue;
    const auto length = load<std::uint32_t>(from + 4);
    const std::uint8_t* payload = from + kFrameBytes;
    writeFrame(
        made.map + end, generation, load<double>(payload), load<std::uint32_t>(payload + 8),
        std::string_view(reinterpret_cast<const char*>(payload) + kPayloadFixedBytes, length - kPayloadFixedBytes),
        state);
    kept.push_back(Frame{frame.handle, static_cast<std::uint32_t>(end)});
    end += kFrameBytes + aligned(length);
  }
  // Until the rename the old file holds every open record, after it the new one does.
  int renameError = FileFaults::check(FileCall::rename);
  if (renameError == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) renameError = errno;
  if (renameError != 0) {
    say(formatString("Journal not rewritten (%@)", std::string(std::strerror(renameError))));
    ::munmap(made.map, kMaxBytes);
    ::close(made.fd);
    ::unlink(fresh.c_str());
    return false;
  }
  {
    // The look-ahead maps pages of the file it is given, under its own lock.
    std::lock_guard guard(lookahead_->mutex);
    ::munmap(map_, kMaxBytes);
    lookahead_->map = made.map;
    lookahead_->populatedTo.store(0);
    lookahead_->end.store(end);
  }
  ::close(fd_);
  fd_ = made.fd;
  map_ = made.map;
  generation_ = generation;
  frames_ = std::move(kept);
  end_ = end;
  lookAheadIfDue();
  return true;
}

void TKSDKJournal::markCached(Handle handle) { setState(handle, kCached); }

void TKSDKJournal::retire(Handle handle) { setState(handle, kRetired); }

void TKSDKJournal::setState(Handle handle, std::uint8_t state) {
  if (handle == 0 || ForkGuard::isForkedChild()) return;
  std::lock_guard guard(mutex_);
  // A handle missing from this file's frames was retired before its generation ended.
  const auto it = std::lower_bound(frames_.begin(), frames_.end(), handle,
                                   [](const Frame& frame, Handle h) { return frame.handle < h; });
  if (it == frames_.end() || it->handle != handle) return;
  std::uint8_t* at = map_ + it->offset + kStateOffset;
  const std::uint8_t current = at[0];
  if (current == kRetired || current == state) return;
  store(at, stateCode(state));
  if (state != kRetired) return;
  if (--open_ == 0) startNewGenerationLocked();
}

void TKSDKJournal::startNewGenerationLocked() {
  const std::size_t used = end_;
  ++generation_;
  // One store makes every frame of the old generation stale.
  store(map_ + kGenerationOffset, generation_);
  frames_.clear();
  end_ = kHeaderBytes;
  saidFull_ = false;
  if (used > kReleaseAbove) {
    // The file keeps its bytes; this process lets go of the pages it touched.
    ::madvise(map_ + 4096, used - 4096, MADV_DONTNEED);  // the header's page stays
    lookahead_->populatedTo.store(4096, std::memory_order_relaxed);
  }
}

void TKSDKJournal::lookAheadIfDue() {
  auto& la = *lookahead_;
  const std::size_t populated = la.populatedTo.load(std::memory_order_relaxed);
  if (la.end.load(std::memory_order_relaxed) + kPopulateAhead / 2 <= populated || populated >= kMaxBytes ||
      la.posted.exchange(true)) {
    return;
  }
  DispatchQueue::global()->async([lookahead = lookahead_] {
    std::lock_guard guard(lookahead->mutex);
    if (!lookahead->closing) {
      const std::size_t from = lookahead->populatedTo.load();
      const std::size_t to = std::min(kMaxBytes, std::max(from, lookahead->end.load()) + kPopulateAhead);
      // Content stays as it is: the pages are only made present and writable. A kernel
      // without it leaves the faults to the writer, as before.
      (void)::madvise(lookahead->map + from, to - from, MADV_POPULATE_WRITE);
      lookahead->populatedTo.store(to);
    }
    lookahead->posted.store(false);
  });
}

std::vector<TKSDKJournal::Entry> TKSDKJournal::takeForReplay() {
  std::lock_guard guard(mutex_);
  return std::exchange(replay_, {});
}

std::size_t TKSDKJournal::openRecords() const {
  std::lock_guard guard(mutex_);
  return open_;
}

}  // namespace trakelle
