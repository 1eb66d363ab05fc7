/*
 * Reads and replaces one property-list file and keeps processes that share it from overwriting
 * each other's changes. The cycle is lock(), read(), a merge by the caller, then write() while the
 * Lock still lives. Both read() and write() record the file's identity in known_, so the next
 * read() can skip loading and parsing a file that has not changed. known_ has no mutex here, so
 * calls on one object must be serialized by the caller.
 */
#include "platform/storage/UserDefaultsFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "platform/time/Clock.h"
#include "platform/io/FileSystem.h"
#include "platform/data/Format.h"
#include "platform/base/Platform.h"
#include "platform/data/PropertyList.h"
#include "platform/base/SystemLog.h"

namespace trakelle {

namespace {

constexpr std::string_view kLogSubsystem = "com.trakelle.platform";
constexpr std::string_view kLogCategory = "UserDefaults";

std::error_code lastError() { return {errno, std::generic_category()}; }

std::string parentOf(const std::string& path) {
  // "/a/b.plist" gives "/a", "/b.plist" gives "/", and a bare "b.plist" gives ".", so the result
  // is never empty.
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

UserDefaultsFile::Lock& UserDefaultsFile::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // A lock already held is released before the other's descriptor is taken over; the self-check
    // above keeps a self-move from closing the descriptor it should keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UserDefaultsFile::Lock::~Lock() {
  // Closing the descriptor drops the flock.
  if (fd_ >= 0) ::close(fd_);
}

UserDefaultsFile::UserDefaultsFile(std::string path) : path_(std::move(path)) {}

UserDefaultsFile::Lock UserDefaultsFile::lock(Directory directory, std::error_code* error) const {
  const auto failed = [&](std::error_code ec) {
    if (error != nullptr) *error = ec;
    return Lock();
  };
  if (directory == Directory::create) {
    if (auto ec = FileSystem::createDirectories(parentOf(path_), 0700)) return failed(ec);
  }
  // The lock sits on a sibling because write() replaces the file itself: a flock belongs to the
  // opened file, so one on the old copy would not exclude a process opening the new one.
  const std::string lockPath = path_ + ".lock";
  int fd;
  do {
    // O_CREAT makes the lock file but not its directory, so with mustExist a vanished container
    // fails here. O_CLOEXEC keeps an exec'd child from inheriting the descriptor and holding the
    // lock on.
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed(lastError());
  // Owns the descriptor before the wait, so a failing flock closes it on return.
  Lock held(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return failed(lastError());
  }
  if (error != nullptr) error->clear();
  return held;
}

std::optional<UserDefaultsFile::Identity> UserDefaultsFile::currentIdentity(std::error_code* error) const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    // A missing file is a valid state with its own identity (exists is false), not an error; an
    // empty optional is kept for a stat that failed otherwise.
    if (errno == ENOENT) return Identity{};
    *error = lastError();
    return std::nullopt;
  }
  Identity identity;
  identity.exists = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modifiedSeconds = info.st_mtim.tv_sec;
  identity.modifiedNanoseconds = info.st_mtim.tv_nsec;
  identity.changedSeconds = info.st_ctim.tv_sec;
  identity.changedNanoseconds = info.st_ctim.tv_nsec;
  return identity;
}

UserDefaultsFile::Contents UserDefaultsFile::read(Repair repair) {
  Contents contents;
  // Taken before the bytes are read. If another process replaces the file in between, known_ keeps
  // the older identity and the next read() loads again instead of missing the change.
  const auto identity = currentIdentity(&contents.error);
  if (!identity) return contents;
  if (known_ && *known_ == *identity) {
    contents.status = ReadStatus::unchanged;
    return contents;
  }
  contents.status = ReadStatus::loaded;
  if (!identity->exists) {
    // Remembering the absence makes the next read() report unchanged until a file appears.
    known_ = identity;
    return contents;
  }

  const auto bytes = FileSystem::readFile(path_, FileSystem::ReadPolicy{.maxBytes = kMaxFileBytes}, &contents.error);
  if (!bytes) {
    contents.status = ReadStatus::failed;
    return contents;
  }
  const auto damaged = [&](const std::string& reason) {
    // Contents returned from here keep the status loaded with no values, which is how damage reads
    // as empty.
    if (repair == Repair::setAside) {
      setAside(reason);
    } else {
      logDamage(reason, "left it in place (no write access)");
    }
    return contents;
  };
  auto parsed = parsePropertyList(*bytes);
  if (!parsed) return damaged(parsed.error()->message);
  auto* dictionary = parsed.value()->getIf<Value::Dictionary>();
  if (dictionary == nullptr) return damaged("the top level is not a dictionary");
  contents.values = std::move(*dictionary);
  known_ = identity;
  return contents;
}

// With the clock at 1700000000.9 the suffix is ".corrupt-1700000000".
void UserDefaultsFile::setAside(const std::string& reason) {
  // A time stamp in the suffix keeps an earlier damaged copy when another one turns up.
  const auto suffix = formatString(".corrupt-%lld", static_cast<long long>(std::floor(Platform::clock()->now())));
  const auto ec = FileSystem::moveAside(path_, suffix);
  logDamage(reason, ec ? "could not move it aside (" + ec.message() + ")" : "moved it to " + path_ + suffix);
  std::error_code ignored;
  // After a successful move this records a missing file; after a failed one, the damaged file
  // itself, so the same damage is not parsed and logged at every read. If the stat fails, known_
  // is empty and the next read() loads again.
  known_ = currentIdentity(&ignored);
}

void UserDefaultsFile::logDamage(const std::string& reason, const std::string& action) const {
  std::string line = "Preferences file " + path_ + " is not a readable property list (" + reason + "); ";
  line += action;
  line += "; starting empty";
  if (auto log = Platform::systemLog()) log->write(kLogSubsystem, kLogCategory, SystemLogLevel::Error, line);
}

void UserDefaultsFile::removeAbandonedWrites() const {
  if (const auto removed = FileSystem::removeAbandonedWrites(path_); removed > 0) {
    if (auto log = Platform::systemLog()) {
      log->write(kLogSubsystem, kLogCategory, SystemLogLevel::Info,
                 "Removed " + std::to_string(removed) + " unfinished write(s) of " + path_);
    }
  }
}

std::error_code UserDefaultsFile::write(const Value& dictionary) {
  // Conversion comes first, so a value with no property-list form leaves the file and known_
  // untouched.
  auto xml = toXmlPropertyList(dictionary);
  if (!xml) return std::make_error_code(std::errc::invalid_argument);
  if (auto ec = FileSystem::writeFileAtomically(path_, *xml.bytes(), 0600)) {
    // Whatever is on disk now is unknown: read it again next time.
    known_.reset();
    return ec;
  }
  std::error_code ignored;
  // Recorded while the caller still holds the lock, so no cooperating writer can slip in between
  // the replacement and the stat.
  known_ = currentIdentity(&ignored);
  return {};
}

}  // namespace trakelle
