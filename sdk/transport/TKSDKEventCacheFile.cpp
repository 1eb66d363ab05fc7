/*
 * Binds the cache's temporary-name prefix and size limit to the platform's file primitives, so
 * that writing, reading and sweeping agree on which files are unfinished. A failed publish is
 * logged here and also returned as an empty path.
 */
#include "transport/TKSDKEventCacheFile.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/io/FileSystem.h"

namespace trakelle {

namespace {

// Files left under a different prefix would be counted as entries and never swept, so a change
// here strands them.
constexpr std::string_view kTemporaryPrefix = ".tkcache-";

}  // namespace

std::optional<std::string> TKSDKEventCacheFile::publish(const std::string& directory, std::string_view bytes,
                                                        const NameForAttempt& nameForAttempt,
                                                        std::error_code* error, FileSystem::Durability durability) {
  std::error_code ec;
  auto path = FileSystem::createExclusively(directory, bytes, kTemporaryPrefix, nameForAttempt, &ec, durability);
  // The request still goes out from memory, but it no longer survives the process: say so.
  if (!path) tklog("[CACHE] Could not write the request to the cache: %@", ec.message());
  // Assigned on success too, so an older value in the caller's variable doesn't survive.
  if (error != nullptr) *error = ec;
  return path;
}

std::optional<std::string> TKSDKEventCacheFile::read(const std::string& path, std::error_code* error) {
  return FileSystem::readFile(path, FileSystem::ReadPolicy{.maxBytes = kMaxRecordBytes}, error);
}

bool TKSDKEventCacheFile::isTemporaryName(std::string_view name) {
  return name.starts_with(kTemporaryPrefix);
}

bool TKSDKEventCacheFile::isAbandonedTemporary(std::string_view name) {
  return FileSystem::isAbandonedTemporary(name, kTemporaryPrefix);
}

}  // namespace trakelle
