#include "platform/io/FileSystem.h"

#include "platform/io/PosixFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

namespace trakelle {

namespace {

using posix::fsyncRetrying;
using posix::lastError;
using posix::openRetrying;
using posix::TemporaryFile;
using posix::UniqueFd;
using posix::writeAll;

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
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return lastError();
    if (!isDirectory(prefix)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::error_code FileSystem::writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string directory = parentOf(path);
  const auto base = baseNameOf(path);
  if (base.empty()) return std::make_error_code(std::errc::is_a_directory);

  // Same directory, so the final rename never crosses a file system.
  std::string pattern = join(directory, ".");
  pattern.append(base).append(".tmp-XXXXXX");
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return lastError();
  TemporaryFile temporary(std::move(pattern));

  if (::fchmod(fd.get(), mode) != 0) return lastError();
  if (auto ec = writeAll(fd.get(), bytes)) return ec;
  if (auto ec = fsyncRetrying(fd.get())) return ec;
  if (auto ec = fd.close()) return ec;
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) return lastError();
  temporary.commit();

  // The rename itself is only durable once the directory is.
  return posix::syncDirectory(directory);
}

std::optional<std::string> FileSystem::readFile(const std::string& path, std::error_code* error) {
  const auto failed = [&](std::error_code ec) -> std::optional<std::string> {
    if (error != nullptr) *error = ec;
    return std::nullopt;
  };
  UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(lastError());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(lastError());
  if (S_ISDIR(info.st_mode)) return failed(std::make_error_code(std::errc::is_a_directory));

  std::string content;
  // The size is only a hint: the file may change while it is read.
  content.reserve(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(lastError());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (error != nullptr) error->clear();
  return content;
}

std::optional<std::string> FileSystem::readRegularFile(const std::string& path, std::size_t maxBytes,
                                                      std::error_code* error) {
  const auto failed = [&](std::error_code ec) -> std::optional<std::string> {
    if (error != nullptr) *error = ec;
    return std::nullopt;
  };
  UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return failed(lastError());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(lastError());
  if (S_ISDIR(info.st_mode)) return failed(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return failed(std::make_error_code(std::errc::invalid_argument));
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    return failed(std::make_error_code(std::errc::file_too_large));
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(lastError());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
      return failed(std::make_error_code(std::errc::file_too_large));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (error != nullptr) error->clear();
  return content;
}

bool FileSystem::isSymbolicLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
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

std::vector<std::string> FileSystem::listDirectory(const std::string& path, std::error_code* error) {
  std::vector<std::string> names;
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
  if (::rename(path.c_str(), target.c_str()) != 0) return lastError();
  return {};
}

}  // namespace trakelle
