#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace trakelle {

// A file that processes sharing a container coordinate through: an advisory lock (flock)
// on it, and a few bytes of content read and written in place. The kernel drops a lock
// when its process ends, however it ends, so a lock never outlives its holder. Locks are
// held per open file: two LockedFiles of one file exclude each other even in one process.
class LockedFile {
 public:
  // Opens a regular file, never through a symbolic link and never blocking on what else
  // may have the name; with `create`, makes it (0600) when missing.
  static std::unique_ptr<LockedFile> open(const std::string& path, bool create, std::error_code* error = nullptr);
  // A directory, for its lock alone (never through a symbolic link): read and write fail.
  static std::unique_ptr<LockedFile> openDirectory(const std::string& path, std::error_code* error = nullptr);

  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Exclusive, waiting at most `maxWaitSeconds` (on the steady clock: a holder that is
  // stopped, not dead, keeps its lock for as long as it stays stopped); timed_out then.
  std::error_code lock(double maxWaitSeconds);
  // Exclusive, only when nobody else holds it.
  bool tryLock();
  void unlock();

  // Up to `maxBytes` from the start.
  std::optional<std::string> read(std::size_t maxBytes) const;
  // Writes `bytes` at the start, over what is there; with `cutAfter`, what was past them
  // goes too.
  std::error_code write(std::string_view bytes, bool cutAfter = false);

  // Whether `path` still names this file (it may have been renamed or removed since).
  bool isAt(const std::string& path) const;

 private:
  struct Waiter;

  explicit LockedFile(int fd) : fd_(fd) {}
  int fd_;
  std::shared_ptr<Waiter> waiter_;  // a wait for the lock still going on
};

}  // namespace trakelle
