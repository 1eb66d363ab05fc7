#include "platform/io/FileSystem.h"

#include "platform/io/FileFaults.h"
#include "platform/io/PosixFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace trakelle {

namespace {

using posix::fsyncRetrying;
using posix::lastError;
using posix::openRetrying;
using posix::TemporaryFile;
using posix::UniqueFd;
using posix::writeAll;

constexpr std::string_view kAtomicWriteInfix = ".tmp-";
// mkostemp's six random characters.
constexpr std::size_t kAtomicWriteRandomLength = 6;

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view baseNameOf(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Unlinks the temporary file unless the write got as far as renaming it into place.
struct CloseDir {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

std::string FileSystem::join(std::string_view directory, std::string_view name) {
  std::string out(directory);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::error_code FileSystem::createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::string prefix;
  prefix.reserve(path.size());
  std::size_t position = 0;
  while (position <= path.size()) {
    const auto slash = std::min(path.find('/', position), path.size());
    prefix.assign(path, 0, slash);
    position = slash + 1;
    if (prefix.empty() || prefix.back() == '/') continue;  // the root, or a doubled separator
    if (const int injected = FileFaults::checkNewDirectory(prefix); injected != 0 && !isDirectory(prefix)) {
      return std::error_code(injected, std::generic_category());
    }
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return lastError();
    if (!isDirectory(prefix)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::error_code FileSystem::writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                                                Durability durability) {
  const std::string directory = parentOf(path);
  const auto base = baseNameOf(path);
  if (base.empty()) return std::make_error_code(std::errc::is_a_directory);
  if (auto ec = posix::injectedAt(path)) return ec;

  // Same directory, so the final rename never crosses a file system.
  std::string pattern = join(directory, ".");
  pattern.append(base).append(kAtomicWriteInfix).append(kAtomicWriteRandomLength, 'X');
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return lastError();
  TemporaryFile temporary(std::move(pattern));

  if (::fchmod(fd.get(), mode) != 0) return lastError();
  if (auto ec = writeAll(fd.get(), bytes)) return ec;
  if (durability == Durability::immediate) {
    if (auto ec = fsyncRetrying(fd.get())) return ec;
  }
  if (auto ec = fd.close()) return ec;
  if (auto ec = posix::injected(FileCall::rename)) return ec;
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) return lastError();
  temporary.commit();

  // The rename itself is only durable once the directory is.
  if (durability == Durability::deferred) return {};
  return posix::syncDirectory(directory);
}

std::error_code FileSystem::syncFileAndDirectory(const std::string& path) {
  {
    UniqueFd fd(posix::openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return lastError();
    if (auto ec = fsyncRetrying(fd.get())) return ec;
  }
  return posix::syncDirectory(parentOf(path));
}

namespace {

class FileSystemCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "trakelle.file"; }
  std::string message(int value) const override {
    switch (static_cast<FileSystem::Error>(value)) {
      case FileSystem::Error::notARegularFile: return "not a regular file";
    }
    return "unknown file error";
  }
};

}  // namespace

const std::error_category& FileSystem::category() {
  static const auto* instance = new FileSystemCategory();  // errors are made until exit
  return *instance;
}

std::error_code make_error_code(FileSystem::Error error) { return {static_cast<int>(error), FileSystem::category()}; }

std::optional<std::string> FileSystem::readFile(const std::string& path, std::error_code* error) {
  return readFile(path, ReadPolicy{.maxBytes = kSystemFileMaxBytes, .followFinalLink = true}, error);
}

std::optional<std::string> FileSystem::readFile(const std::string& path, const ReadPolicy& policy,
                                                std::error_code* error) {
  const auto failed = [&](std::error_code ec) -> std::optional<std::string> {
    if (error != nullptr) *error = ec;
    return std::nullopt;
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never
  // comes. It changes nothing for the regular files that get past the check below.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!policy.followFinalLink) flags |= O_NOFOLLOW;
  UniqueFd fd(openRetrying(path.c_str(), flags));
  if (!fd) return failed(lastError());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(lastError());
  if (S_ISDIR(info.st_mode)) return failed(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return failed(make_error_code(Error::notARegularFile));
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > policy.maxBytes) {
    return failed(std::make_error_code(std::errc::file_too_large));
  }

  std::string content;
  // The size is only a hint: the file may change while it is read, and /proc files say 0.
  content.reserve(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0);
  // Injected faults stand for the disk of the container and the device directory, whose
  // files are the guarded ones; system files live elsewhere.
  if (!policy.followFinalLink) {
    if (auto ec = posix::injected(FileCall::read)) return failed(ec);
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(lastError());
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > policy.maxBytes) {
      return failed(std::make_error_code(std::errc::file_too_large));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (error != nullptr) error->clear();
  return content;
}

namespace {

// Gives an unnamed file the name `path`; 0 or -1 with errno, as linkat. The descriptor
// itself is linked where the kernel allows it (any caller since Linux 6.10); elsewhere
// the link goes through /proc, which costs a path walk of its own.
int linkUnnamed(int descriptor, const std::string& path) {
  static std::atomic<bool> byDescriptor{true};
  if (byDescriptor.load(std::memory_order_relaxed)) {
    if (::linkat(descriptor, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
  const int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  // Refused by descriptor, linked by path: this kernel wants a capability for the former.
  if (linked == 0) byDescriptor.store(false, std::memory_order_relaxed);
  return linked;
}

// Far more names than any directory of ours holds: only a name function that never moves
// on gets to the end.
constexpr std::uint64_t kMaxNameAttempts = 100'000;

// Gives a complete file the first of candidateName(0), candidateName(1), ... that is free,
// with `place` (a link or a rename that never replaces: 0, or -1 with errno).
std::optional<std::string> placeUnderFreeName(const std::string& directory,
                                              const FileSystem::CandidateName& candidateName, FileCall call,
                                              FileSystem::Durability durability, std::error_code* error,
                                              const std::function<int(const std::string& path)>& place) {
  const auto failed = [&](std::error_code ec) -> std::optional<std::string> {
    if (error != nullptr) *error = ec;
    return std::nullopt;
  };
  for (std::uint64_t attempt = 0; attempt < kMaxNameAttempts;) {
    std::string path = FileSystem::join(directory, candidateName(attempt));
    if (auto ec = posix::injected(call)) return failed(ec);
    if (place(path) == 0) {
      // Makes the new name durable; the file is published either way, so a failure here
      // only weakens what survives a power cut.
      if (durability == FileSystem::Durability::immediate) (void)posix::syncDirectory(directory);
      if (error != nullptr) error->clear();
      return path;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return failed(lastError());
    ++attempt;
  }
  return failed(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::optional<std::string> FileSystem::createExclusively(const std::string& directory, std::string_view bytes,
                                                         std::string_view temporaryPrefix,
                                                         const CandidateName& candidateName, std::error_code* error,
                                                         Durability durability) {
  const auto failed = [&](std::error_code ec) -> std::optional<std::string> {
    if (error != nullptr) *error = ec;
    return std::nullopt;
  };
  const bool durableNow = durability == Durability::immediate;
  if (auto ec = posix::injectedAt(directory)) return failed(ec);

  // An unnamed file gets its name only once it is complete: nothing to sweep after a kill,
  // and one directory entry made instead of a temporary name made and removed.
  if (UniqueFd unnamed(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)); unnamed) {
    if (auto ec = writeAll(unnamed.get(), bytes)) return failed(ec);
    if (durableNow) {
      if (auto ec = fsyncRetrying(unnamed.get())) return failed(ec);
    }
    for (std::uint64_t attempt = 0; attempt < kMaxNameAttempts;) {
      std::string path = join(directory, candidateName(attempt));
      if (auto ec = posix::injected(FileCall::link)) return failed(ec);
      if (linkUnnamed(unnamed.get(), path) == 0) {
        if (auto ec = unnamed.close()) {
          ::unlink(path.c_str());
          return failed(ec);
        }
        if (durableNow) (void)posix::syncDirectory(directory);
        if (error != nullptr) error->clear();
        return path;
      }
      if (errno == EINTR) continue;
      if (errno != EEXIST) break;  // no /proc, say: the named temporary below still works
      if (++attempt == kMaxNameAttempts) return failed(std::make_error_code(std::errc::file_exists));
    }
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return failed(lastError());
  }

  std::string pattern = join(directory, temporaryPrefix);
  pattern += std::to_string(::getpid());
  pattern += "-XXXXXX";
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return failed(lastError());
  const TemporaryFile temporary(std::move(pattern));

  if (::fchmod(fd.get(), 0600) != 0) return failed(lastError());
  if (auto ec = writeAll(fd.get(), bytes)) return failed(ec);
  if (durableNow) {
    if (auto ec = fsyncRetrying(fd.get())) return failed(ec);
  }
  if (auto ec = fd.close()) return failed(ec);

  // link() fails rather than replace an existing name, which rename() would not.
  return placeUnderFreeName(directory, candidateName, FileCall::link, durability, error,
                            [&](const std::string& path) { return ::link(temporary.path().c_str(), path.c_str()); });
}

std::optional<std::string> FileSystem::renameExclusively(const std::string& from, const std::string& directory,
                                                         const CandidateName& candidateName, std::error_code* error,
                                                         Durability durability) {
  if (auto ec = posix::injectedAt(directory)) {
    if (error != nullptr) *error = ec;
    return std::nullopt;
  }
  // Unlike rename(), never over an existing name.
  return placeUnderFreeName(directory, candidateName, FileCall::rename, durability, error,
                            [&](const std::string& path) {
                              return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
                            });
}

std::error_code FileSystem::rewriteInPlace(const std::string& path, std::string_view bytes, Durability durability) {
  if (auto ec = posix::injectedAt(path)) return ec;
  // Not blocking: whatever else may have taken the name (a FIFO, say) is refused below.
  UniqueFd fd(openRetrying(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return lastError();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return lastError();
  if (!S_ISREG(info.st_mode)) return make_error_code(Error::notARegularFile);
  if (auto ec = writeAll(fd.get(), bytes)) return ec;
  // Only what is left of a longer old content goes; the blocks the new one covers stay.
  if (static_cast<std::uint64_t>(info.st_size) > bytes.size()) {
    while (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) {
      if (errno != EINTR) return lastError();
    }
  }
  if (durability == Durability::immediate) {
    if (auto ec = fsyncRetrying(fd.get())) return ec;
  }
  return fd.close();
}

std::error_code FileSystem::syncFileSystemOf(const std::string& directory) {
  return posix::syncFileSystemOf(directory);
}

bool FileSystem::isAbandonedTemporary(std::string_view name, std::string_view temporaryPrefix) {
  if (temporaryPrefix.empty() || !name.starts_with(temporaryPrefix)) return false;
  name.remove_prefix(temporaryPrefix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Not a name this code makes, so nobody is writing it.
  if (ec != std::errc() || end == name.data() || pid <= 0) return true;
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::size_t FileSystem::removeAbandonedWrites(const std::string& path) {
  const std::string directory = parentOf(path);
  std::string prefix = ".";
  prefix.append(baseNameOf(path)).append(kAtomicWriteInfix);
  std::size_t removed = 0;
  std::error_code ignored;
  for (const auto& name : listDirectory(directory, &ignored)) {
    if (name.size() != prefix.size() + kAtomicWriteRandomLength || !name.starts_with(prefix)) continue;
    if (!removeFile(join(directory, name))) ++removed;
  }
  return removed;
}

std::optional<double> FileSystem::creationTime(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &info) != 0) return std::nullopt;
  if (info.stx_mask & STATX_BTIME) return static_cast<double>(info.stx_btime.tv_sec) + info.stx_btime.tv_nsec / 1e9;
  return static_cast<double>(info.stx_ctime.tv_sec) + info.stx_ctime.tv_nsec / 1e9;
}

std::optional<std::string> FileSystem::identity(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_INO)) {
    return std::nullopt;
  }
  std::string text = std::to_string(info.stx_dev_major) + ":" + std::to_string(info.stx_dev_minor) + ":" +
                     std::to_string(info.stx_ino);
  // The change time is no substitute: it moves whenever an entry is added to the directory.
  if (info.stx_mask & STATX_BTIME) {
    text += ":" + std::to_string(info.stx_btime.tv_sec) + "." + std::to_string(info.stx_btime.tv_nsec);
  }
  return text;
}

std::optional<std::string> FileSystem::readRegularFile(const std::string& path, std::size_t maxBytes,
                                                       std::error_code* error) {
  return readFile(path, ReadPolicy{.maxBytes = maxBytes}, error);
}

bool FileSystem::removeExistingFile(const std::string& path, std::error_code* error) {
  error->clear();
  if (::unlink(path.c_str()) == 0) return true;
  if (errno != ENOENT) *error = lastError();
  return false;
}

std::error_code FileSystem::removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastError();
  return {};
}

std::error_code FileSystem::removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
}

bool FileSystem::fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool FileSystem::isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::error_code FileSystem::checkChangeableDirectory(const std::string& path) {
  if (::access(path.c_str(), W_OK | X_OK) != 0) return lastError();
  return {};
}

bool FileSystem::isPlainDirectory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileSystem::isSymbolicLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::vector<std::string> FileSystem::listDirectory(const std::string& path, std::error_code* error) {
  std::vector<std::string> names;
  if (const auto injected = posix::injected(FileCall::list)) {
    if (error != nullptr) *error = injected;
    return names;
  }
  std::unique_ptr<DIR, CloseDir> directory(::opendir(path.c_str()));
  if (!directory) {
    if (error != nullptr) *error = lastError();
    return names;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) {
        if (error != nullptr) *error = lastError();
        return {};
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  if (error != nullptr) error->clear();
  return names;
}

std::error_code FileSystem::moveAside(const std::string& path, std::string_view suffix) {
  if (suffix.empty() || suffix.find('/') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::string target = path;
  target.append(suffix);
  if (auto ec = posix::injected(FileCall::rename)) return ec;
  if (::rename(path.c_str(), target.c_str()) != 0) return lastError();
  return {};
}

}  // namespace trakelle
