#include "platform/io/LockedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/io/FileSystem.h"
#include "platform/io/PosixFile.h"

namespace trakelle {

std::unique_ptr<LockedFile> LockedFile::open(const std::string& path, bool create, std::error_code* error) {
  const auto failed = [&](std::error_code ec) -> std::unique_ptr<LockedFile> {
    if (error != nullptr) *error = ec;
    return nullptr;
  };
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  int fd = posix::openRetrying(path.c_str(), flags, 0600);
  // A file this process may only read can still be locked.
  if (fd < 0 && (errno == EROFS || errno == EACCES) && !create) {
    fd = posix::openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return failed(posix::lastError());
  std::unique_ptr<LockedFile> file(new LockedFile(fd));
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(posix::lastError());
  if (!S_ISREG(info.st_mode)) return failed(make_error_code(FileSystem::Error::notARegularFile));
  if (error != nullptr) error->clear();
  return file;
}

std::unique_ptr<LockedFile> LockedFile::openDirectory(const std::string& path, std::error_code* error) {
  const int fd = posix::openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = posix::lastError();
    return nullptr;
  }
  if (error != nullptr) error->clear();
  return std::unique_ptr<LockedFile>(new LockedFile(fd));
}

LockedFile::~LockedFile() { ::close(fd_); }

std::error_code LockedFile::lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return posix::lastError();
  }
  return {};
}

std::error_code LockedFile::lock(double maxWaitSeconds) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(maxWaitSeconds));
  // Held for microseconds in the normal course: a short pause, doubling, finds it free.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return posix::lastError();
    const auto now = Steady::now();
    if (now >= deadline) return std::make_error_code(std::errc::timed_out);
    std::this_thread::sleep_for(std::min<Steady::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

bool LockedFile::tryLock() {
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void LockedFile::unlock() { (void)::flock(fd_, LOCK_UN); }

std::optional<std::string> LockedFile::read(std::size_t maxBytes) const {
  std::string bytes(maxBytes, '\0');
  ssize_t got = 0;
  do {
    got = ::pread(fd_, bytes.data(), bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

std::error_code LockedFile::write(std::string_view bytes, bool cutAfter) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return posix::lastError();
    }
    done += static_cast<std::size_t>(wrote);
  }
  while (cutAfter && ::ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) {
    if (errno != EINTR) return posix::lastError();
  }
  return {};
}

bool LockedFile::isAt(const std::string& path) const {
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd_, &mine) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

}  // namespace trakelle
