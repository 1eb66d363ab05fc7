#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/io/FileFaults.h"

namespace trakelle::posix {

// The POSIX file calls the platform layer builds its durable writes from: retried on
// EINTR, failures as error codes.

std::error_code lastError();

// Owns a file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Closes and reports the result, which for a file just written may be the first sign
  // of a failed write.
  std::error_code close();

 private:
  int fd_;
};

// A temporary file's name, unlinked when this goes away unless committed (renamed into
// place, say).
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();
  const std::string& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

// The failure a test armed for this call (see FileFaults), or none.
inline std::error_code injected(FileCall call) {
  if (const int error = FileFaults::check(call)) return {error, std::generic_category()};
  return {};
}
inline std::error_code injectedAt(std::string_view path) {
  if (const int error = FileFaults::checkPath(path)) return {error, std::generic_category()};
  return {};
}

int openRetrying(const char* path, int flags, mode_t mode = 0);
std::error_code writeAll(int fd, std::string_view bytes);
std::error_code fsyncRetrying(int fd);
// Makes the names in `directory` (a rename, a new link) durable.
std::error_code syncDirectory(const std::string& directory);
// Writes out every change of the file system that holds `path`: one call for a batch of
// files, where fsync would take one per file and one for their directory.
std::error_code syncFileSystemOf(const std::string& path);

}  // namespace trakelle::posix
