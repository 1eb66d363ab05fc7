#include "transport/TKSDKEventCacheFile.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/io/FileSystem.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace trakelle {

namespace {

// Files left under a different prefix would be counted as entries and never swept, so a change
// here strands them.
constexpr std::string_view kTemporaryPrefix = ".tkcache-";

bool isIn(const std::string& directory, std::string_view path) {
  return path.size() > directory.size() + 1 && path.starts_with(directory) && path[directory.size()] == '/' &&
         path.find('/', directory.size() + 1) == std::string_view::npos;
}

// The files retire() kept, each under a hidden name of this process in its directory.
class KeptFiles {
 public:
  static KeptFiles& shared() {
    static auto* kept = new KeptFiles();  // used until exit, from any thread
    return *kept;
  }
  std::optional<std::string> take(const std::string& directory) {
    std::lock_guard guard(mutex_);
    const auto it =
        std::find_if(paths_.rbegin(), paths_.rend(), [&](const std::string& p) { return isIn(directory, p); });
    if (it == paths_.rend()) return std::nullopt;
    std::string path = std::move(*it);
    paths_.erase(std::next(it).base());
    --held_;
    return path;
  }
  // A place for one more while there is room, with a number for its name; give() or
  // giveUp() settles it.
  std::optional<std::uint64_t> reserve() {
    std::lock_guard guard(mutex_);
    if (!usable_ || held_ >= TKSDKEventCacheFile::kMaxKeptFiles) return std::nullopt;
    ++held_;
    return next_++;
  }
  void give(std::string path) {
    std::lock_guard guard(mutex_);
    paths_.push_back(std::move(path));
  }
  void giveUp() {
    std::lock_guard guard(mutex_);
    --held_;
  }
  // This file system cannot rename without replacing: files are not kept there.
  void stopKeeping() {
    std::lock_guard guard(mutex_);
    usable_ = false;
  }
  std::vector<std::string> takeAll() {
    std::lock_guard guard(mutex_);
    held_ -= paths_.size();
    return std::exchange(paths_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::size_t held_ = 0;  // kept, and reserved on their way in
  bool usable_ = true;
  std::uint64_t next_ = 0;
};

bool cannotRenameWithoutReplacing(const std::error_code& ec) {
  return ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
         ec == std::errc::operation_not_supported;
}

// Writes over a kept file and publishes it under the first free name. When that fails the
// kept file goes, whatever it holds by then.
std::optional<std::string> publishOver(const std::string& kept, const std::string& directory, std::string_view bytes,
                                       const TKSDKEventCacheFile::NameForAttempt& nameForAttempt, std::error_code& ec,
                                       FileSystem::Durability durability) {
  ec = FileSystem::rewriteInPlace(kept, bytes, durability);
  if (!ec) {
    if (auto path = FileSystem::renameExclusively(kept, directory, nameForAttempt, &ec, durability)) return path;
  }
  FileSystem::removeFile(kept);
  if (cannotRenameWithoutReplacing(ec)) KeptFiles::shared().stopKeeping();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TKSDKEventCacheFile::publish(const std::string& directory, std::string_view bytes,
                                                        const NameForAttempt& nameForAttempt, std::error_code* error,
                                                        FileSystem::Durability durability) {
  std::error_code ec;
  std::optional<std::string> path;
  if (const auto kept = KeptFiles::shared().take(directory)) {
    path = publishOver(*kept, directory, bytes, nameForAttempt, ec, durability);
    // Taken away, replaced or refused meanwhile: a fresh file may still do.
    if (!path && ec != std::errc::no_such_file_or_directory) {
      tklog("[CACHE] Could not write over a kept file, making a new one: %@", ec.message());
    }
  }
  if (!path) path = FileSystem::createExclusively(directory, bytes, kTemporaryPrefix, nameForAttempt, &ec, durability);
  // The request still goes out from memory, but it no longer survives the process: say so.
  if (!path) tklog("[CACHE] Could not write the request to the cache: %@", ec.message());
  if (error != nullptr) *error = ec;
  return path;
}

bool TKSDKEventCacheFile::retire(const std::string& path, bool keepForReuse, std::error_code* error) {
  auto& kept = KeptFiles::shared();
  if (const auto number = keepForReuse ? kept.reserve() : std::nullopt) {
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string prefix(kTemporaryPrefix);
    prefix += std::to_string(::getpid());
    prefix += "-kept-";
    const auto hiddenName = [&](std::uint64_t attempt) { return prefix + std::to_string(*number + attempt); };
    std::error_code ec;
    // Its name goes at once, as with unlink: a replay never finds it.
    if (auto hidden =
            FileSystem::renameExclusively(path, directory, hiddenName, &ec, FileSystem::Durability::deferred)) {
      kept.give(std::move(*hidden));
      error->clear();
      return true;
    }
    kept.giveUp();
    if (ec == std::errc::no_such_file_or_directory) {
      error->clear();
      return false;
    }
    if (cannotRenameWithoutReplacing(ec)) kept.stopKeeping();
    tklog("[CACHE] Could not keep %@ for reuse, removing it: %@", path, ec.message());
  }
  return FileSystem::removeExistingFile(path, error);
}

void TKSDKEventCacheFile::dropKeptFiles() {
  for (const auto& path : KeptFiles::shared().takeAll()) FileSystem::removeFile(path);
}

std::optional<std::string> TKSDKEventCacheFile::read(const std::string& path, std::error_code* error) {
  return FileSystem::readFile(path, FileSystem::ReadPolicy{.maxBytes = kMaxRecordBytes}, error);
}

bool TKSDKEventCacheFile::isTemporaryName(std::string_view name) { return name.starts_with(kTemporaryPrefix); }

bool TKSDKEventCacheFile::isAbandonedTemporary(std::string_view name) {
  return FileSystem::isAbandonedTemporary(name, kTemporaryPrefix);
}

}  // namespace trakelle
