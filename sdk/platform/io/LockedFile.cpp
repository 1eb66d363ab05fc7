#include "platform/io/LockedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/io/FileSystem.h"
#include "platform/io/PosixFile.h"

namespace trakelle {

// One wait for the lock, shared by the caller and the thread that waits in the kernel.
struct LockedFile::Waiter {
  enum class State { waiting, granted, released };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::waiting;
  bool wanted = true;
};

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

LockedFile::~LockedFile() {
  if (waiter_) {
    std::lock_guard guard(waiter_->mutex);
    waiter_->wanted = false;
  }
  ::close(fd_);
}

// The wait itself is the kernel's, from a thread of its own: a blocked flock is woken the
// moment the holder lets go, where polling would seldom catch a busy holder between two
// holds; and the caller can give up on it. A wait given up on goes on: the next call takes
// it over, and a lock it gets with nobody wanting it any more is let go at once.
std::error_code LockedFile::lock(double maxWaitSeconds) {
  using Steady = std::chrono::steady_clock;
  const auto deadline =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(maxWaitSeconds));
  for (;;) {
    if (!waiter_) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return posix::lastError();
      // A copy of the descriptor shares the open file, and so its lock.
      const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return posix::lastError();
      auto waiter = std::make_shared<Waiter>();
      try {
        std::thread([waiter, copy] {
          int locked = 0;
          do {
            locked = ::flock(copy, LOCK_EX);
          } while (locked != 0 && errno == EINTR);
          {
            std::lock_guard guard(waiter->mutex);
            if (locked == 0 && waiter->wanted) {
              waiter->state = Waiter::State::granted;
            } else {
              if (locked == 0) (void)::flock(copy, LOCK_UN);
              waiter->state = Waiter::State::released;
            }
          }
          waiter->changed.notify_all();
          ::close(copy);
        }).detach();
      } catch (const std::system_error& error) {
        ::close(copy);
        return error.code();
      }
      waiter_ = std::move(waiter);
    }
    std::unique_lock guard(waiter_->mutex);
    waiter_->wanted = true;
    if (!waiter_->changed.wait_until(guard, deadline, [&] { return waiter_->state != Waiter::State::waiting; })) {
      waiter_->wanted = false;
      return std::make_error_code(std::errc::timed_out);
    }
    const auto state = waiter_->state;
    guard.unlock();
    waiter_.reset();
    if (state == Waiter::State::granted) return {};
    if (Steady::now() >= deadline) return std::make_error_code(std::errc::timed_out);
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
