#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/io/FileSystem.h"

namespace trakelle {

// How a cache file gets onto the disk: whole or not at all, and never over another one.
//
// The bytes go to a hidden temporary file first (0600, synced), which is then linked
// under its final name; link() fails rather than replace an existing name, so two
// writers can never end up with one file, and a reader never sees a partial one. A writer
// killed in between leaves only its temporary file, whose name says so and whose owner's
// process id tells whether anyone may still be writing it. A file kept for reuse (see
// retire) is rewritten under such a name too, and renamed under its final one the same way.
class TKSDKEventCacheFile {
 public:
  using NameForAttempt = std::function<std::string(std::uint64_t attempt)>;

  // Publishes `bytes` in `directory` under the first name, of nameForAttempt(0),
  // nameForAttempt(1), ..., that is free; returns its path. Nothing (with the reason in
  // *error) when the file could not be written; then no file is left behind.
  static std::optional<std::string> publish(const std::string& directory, std::string_view bytes,
                                            const NameForAttempt& nameForAttempt, std::error_code* error = nullptr,
                                            FileSystem::Durability durability = FileSystem::Durability::immediate);

  // Removes the file at `path`, or with `keepForReuse` hides it under a temporary name of
  // this process for the next publish() in its directory to write over and rename: while a
  // burst goes through the cache, a file made and one freed cost the file system about
  // twice what a file rewritten and renamed does. At most kMaxKeptFiles are kept; a
  // killed process's are swept like any abandoned temporary. As
  // FileSystem::removeExistingFile: false when the file was not there (*error clear) or
  // could not be removed (*error set).
  static bool retire(const std::string& path, bool keepForReuse, std::error_code* error);
  // Removes every file retire() kept.
  static void dropKeptFiles();
  static constexpr std::size_t kMaxKeptFiles = 32;

  // A record is one request body, a few kilobytes; anything far beyond that is not one of
  // ours and is not read into memory.
  static constexpr std::size_t kMaxRecordBytes = 1u << 20;
  // A record's bytes: a regular file of at most kMaxRecordBytes, never through a link.
  static std::optional<std::string> read(const std::string& path, std::error_code* error = nullptr);

  // A directory entry that publish() is writing, or left when its process was killed.
  static bool isTemporaryName(std::string_view name);
  // A temporary file whose writing process is gone: it will never be published.
  static bool isAbandonedTemporary(std::string_view name);
};

}  // namespace trakelle
