#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace trakelle {

// The few file operations the stores and caches need, on POSIX calls with every errno
// checked and EINTR retried. Failures come back as std::error_code (false when all went
// well); nothing throws.
class FileSystem {
 public:
  // Creates the directory and any missing parents with the mode; an existing directory
  // is fine and keeps its mode.
  static std::error_code createDirectories(const std::string& path, mode_t mode = 0700);

  // Replaces the file's content all at once: a reader sees the old bytes or the new ones,
  // never a mix, and a crash leaves one of them. On failure the old file is untouched and
  // no temporary file is left behind.
  static std::error_code writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0600);

  // The whole content, or nothing (with the reason in *error when asked for).
  static std::optional<std::string> readFile(const std::string& path, std::error_code* error = nullptr);

  // The content of a regular file of at most maxBytes, read without following a symbolic
  // link and without waiting on a pipe: for files another run (or someone else) may have
  // replaced. Anything else fails (ELOOP for a link, EISDIR, EFBIG when too large, EINVAL
  // for other kinds).
  static std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                                    std::error_code* error = nullptr);
  // True for a symbolic link itself, whatever it points to.
  static bool isSymbolicLink(const std::string& path);

  // A file that is already gone counts as removed.
  static std::error_code removeFile(const std::string& path);

  // Removes a directory and everything below it; a missing one counts as removed.
  static std::error_code removeTree(const std::string& path);

  static bool fileExists(const std::string& path);
  static bool isDirectory(const std::string& path);

  // Names of the entries (without "." and ".."), sorted so callers see a stable order.
  static std::vector<std::string> listDirectory(const std::string& path, std::error_code* error = nullptr);

  // Renames path to path + suffix (replacing an earlier one), so a damaged file can be
  // kept for inspection without being read again.
  static std::error_code moveAside(const std::string& path, std::string_view suffix);

  // Joins two path pieces with exactly one separator between them.
  static std::string join(std::string_view directory, std::string_view name);
};

}  // namespace trakelle
