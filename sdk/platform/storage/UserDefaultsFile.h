#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/data/Value.h"

namespace trakelle {

// The property-list file behind one defaults store. Several processes (an app, its app
// clip, its extensions) may share it, so every read-merge-write happens under an advisory
// lock on a sibling lock file, and the file itself is only ever replaced whole.
class UserDefaultsFile {
 public:
  // A preferences file holds counters, dates and a few cached answers: kilobytes. A file
  // far beyond that is not one this store wrote and is not read into memory.
  static constexpr std::size_t kMaxFileBytes = 4u << 20;

  explicit UserDefaultsFile(std::string path);

  const std::string& path() const { return path_; }

  // An exclusive flock on "<path>.lock" for as long as the object lives.
  class Lock {
   public:
    Lock() = default;
    explicit Lock(int fd) : fd_(fd) {}
    Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();
    explicit operator bool() const { return fd_ >= 0; }

   private:
    int fd_ = -1;
  };

  // Fails when the lock file cannot be opened. Only opening a store creates its
  // directory: once the container is gone (the app was deleted), a late flush must not
  // bring back a partial copy of it.
  enum class Directory { create, mustExist };
  Lock lock(Directory directory, std::error_code* error = nullptr) const;

  enum class ReadStatus {
    unchanged,  // the file is the one this object last read or wrote
    loaded,     // `values` holds the file's content (empty for a missing or damaged file)
    failed,     // the file exists but could not be read; `error` says why
  };
  struct Contents {
    ReadStatus status = ReadStatus::failed;
    Value::Dictionary values;
    std::error_code error;
  };

  // Reading needs no lock (the file is only ever replaced whole), so a store in a
  // read-only container still reads. With `repair` (only with the lock held), a file that
  // is not a readable property list holding a dictionary is moved aside (kept beside it
  // for inspection) and logged once; without, it is logged and left where it is. Either
  // way it reads as empty. A file that cannot be read at all (no access, not a regular
  // file, a link, larger than kMaxFileBytes) is `failed`, never empty.
  enum class Repair { setAside, leave };
  Contents read(Repair repair = Repair::setAside);

  // Call with the lock held: removes temporary files that a writer killed in the middle
  // of a write left beside the store.
  void removeAbandonedWrites() const;

  // Call with the lock held. Replaces the file atomically and durably.
  std::error_code write(const Value& dictionary);

 private:
  // What tells one version of the file from another without reading it: a rename gives
  // a new inode, and a rewrite in place changes the times.
  struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  std::optional<Identity> currentIdentity(std::error_code* error) const;
  void setAside(const std::string& reason);
  void logDamage(const std::string& reason, const std::string& action) const;

  std::string path_;
  std::optional<Identity> known_;
};

}  // namespace trakelle
