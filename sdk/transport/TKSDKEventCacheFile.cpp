#include "transport/TKSDKEventCacheFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/io/FileSystem.h"
#include "platform/io/PosixFile.h"

namespace trakelle {

namespace {

constexpr std::string_view kTemporaryPrefix = ".tkcache-";
// Far more than a directory of 46 entries can hold: only a name function that never
// moves on gets here.
constexpr std::uint64_t kMaxAttempts = 100'000;

using posix::fsyncRetrying;
using posix::lastError;
using posix::TemporaryFile;
using posix::UniqueFd;
using posix::writeAll;

void syncDirectory(const std::string& directory) {
  // Makes the new name durable; the file is published either way, so a failure here
  // only weakens what survives a power cut.
  (void)posix::syncDirectory(directory);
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
  UniqueFd fd(rawFd);
  const TemporaryFile temporary(std::move(pattern));

  if (::fchmod(fd.get(), 0600) != 0) return failed(lastError(), error);
  if (auto ec = writeAll(fd.get(), bytes)) return failed(ec, error);
  if (auto ec = fsyncRetrying(fd.get())) return failed(ec, error);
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
