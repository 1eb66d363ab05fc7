#include "transport/TKSDKEventCacheFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/FileSystem.h"

namespace trakelle {

namespace {

constexpr std::string_view kTemporaryPrefix = ".tkcache-";
// Far more than a directory of 46 entries can hold: only a name function that never
// moves on gets here.
constexpr std::uint64_t kMaxAttempts = 100'000;

std::error_code lastError() { return {errno, std::generic_category()}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close() can be the first to report a failed write.
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return lastError();
    return {};
  }

 private:
  int fd_;
};

// The temporary name is never wanted once publish() returns: linked under its final
// name, or given up.
class TemporaryName {
 public:
  explicit TemporaryName(std::string path) : path_(std::move(path)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::error_code writeAll(int fd, std::string_view bytes) {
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

std::error_code syncRetrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return lastError();
  }
  return {};
}

void syncDirectory(const std::string& directory) {
  // Makes the new name durable; the file is published either way, so a failure here
  // only weakens what survives a power cut.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FileDescriptor owned(fd);
  (void)syncRetrying(owned.get());
}

std::optional<std::string> failed(std::error_code ec, std::error_code* error) {
  if (error != nullptr) *error = ec;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TKSDKEventCacheFile::publish(const std::string& directory, std::string_view bytes,
                                                        const NameForAttempt& nameForAttempt,
                                                        std::error_code* error) {
  std::string pattern = FileSystem::join(directory, kTemporaryPrefix);
  pattern += std::to_string(::getpid());
  pattern += "-XXXXXX";
  const int rawFd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (rawFd < 0) return failed(lastError(), error);
  FileDescriptor fd(rawFd);
  const TemporaryName temporary(std::move(pattern));

  if (::fchmod(fd.get(), 0600) != 0) return failed(lastError(), error);
  if (auto ec = writeAll(fd.get(), bytes)) return failed(ec, error);
  if (auto ec = syncRetrying(fd.get())) return failed(ec, error);
  if (auto ec = fd.close()) return failed(ec, error);

  for (std::uint64_t attempt = 0; attempt < kMaxAttempts;) {
    std::string path = FileSystem::join(directory, nameForAttempt(attempt));
    if (::link(temporary.path().c_str(), path.c_str()) == 0) {
      syncDirectory(directory);
      if (error != nullptr) error->clear();
      return path;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return failed(lastError(), error);
    ++attempt;
  }
  return failed(std::make_error_code(std::errc::file_exists), error);
}

bool TKSDKEventCacheFile::isTemporaryName(std::string_view name) {
  return name.starts_with(kTemporaryPrefix);
}

bool TKSDKEventCacheFile::isAbandonedTemporary(std::string_view name) {
  if (!isTemporaryName(name)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Not a name this code makes, so nobody is writing it.
  if (ec != std::errc() || end == name.data() || pid <= 0) return true;
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace trakelle
