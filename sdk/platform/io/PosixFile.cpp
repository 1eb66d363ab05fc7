#include "platform/io/PosixFile.h"

#include <unistd.h>

#include <cerrno>

namespace trakelle::posix {

std::error_code lastError() { return {errno, std::generic_category()}; }

void UniqueFd::reset() {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code UniqueFd::close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return lastError();
  return {};
}

TemporaryFile::~TemporaryFile() {
  if (!committed_) ::unlink(path_.c_str());
}

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::error_code writeAll(int fd, std::string_view bytes) {
  if (auto ec = injected(FileCall::write)) return ec;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code fsyncRetrying(int fd) {
  if (auto ec = injected(FileCall::fsync)) return ec;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return lastError();
  }
  return {};
}

std::error_code syncDirectory(const std::string& directory) {
  UniqueFd fd(openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return lastError();
  // Not a seam for injected faults: the name is in place by now, and a failure here only
  // weakens what survives a power cut.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return lastError();
  }
  return {};
}

std::error_code syncFileSystemOf(const std::string& path) {
  if (auto ec = injected(FileCall::fsync)) return ec;
  UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return lastError();
  while (::syncfs(fd.get()) != 0) {
    if (errno != EINTR) return lastError();
  }
  return {};
}

}  // namespace trakelle::posix
