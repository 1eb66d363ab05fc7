#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Errors of our own, beside the errno ones.
  enum class Error {
    notARegularFile = 1,  // a directory, FIFO, socket or device where a file was expected
  };
  static const std::error_category& category();

  // How far a read of a file may trust the place it reads from. Files in the container and
  // the device directory are outside input: another app, a broken backup or a hostile
  // device may put a symbolic link, a FIFO (which would block the reader for ever) or a
  // huge file there.
  struct ReadPolicy {
    std::size_t maxBytes;          // larger files are refused with file_too_large
    bool followFinalLink = false;  // a link as the last component is refused (ELOOP)
  };

  // Creates the directory and any missing parents with the mode; an existing directory
  // is fine and keeps its mode.
  static std::error_code createDirectories(const std::string& path, mode_t mode = 0700);

  // Replaces the file's content all at once: a reader sees the old bytes or the new ones,
  // never a mix, and a crash leaves one of them. On failure the old file is untouched and
  // no temporary file is left behind.
  // Immediate: the file and its new name are on the disk when the call returns. Deferred:
  // a killed process still leaves the old file or the new one, whole, and the caller makes
  // it survive a power cut later (syncFileAndDirectory), off the path that waits for it.
  enum class Durability { immediate, deferred };
  static std::error_code writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                                             Durability durability = Durability::immediate);
  // fsync of the file, then of its directory.
  static std::error_code syncFileAndDirectory(const std::string& path);

  // The whole content, or nothing (with the reason in *error when asked for). Opens
  // without blocking and reads regular files only; anything else is refused with
  // Error::notARegularFile.
  static std::optional<std::string> readFile(const std::string& path, const ReadPolicy& policy,
                                             std::error_code* error = nullptr);
  // For system files and files a setting names (the CA bundle, the device profile, /proc
  // and /sys entries): links are followed, and a cap of kSystemFileMaxBytes only keeps a
  // wrong path from reading something enormous.
  static constexpr std::size_t kSystemFileMaxBytes = 64u << 20;
  static std::optional<std::string> readFile(const std::string& path, std::error_code* error = nullptr);
  // For files that other software put there: readFile with a cap of maxBytes and no link
  // followed.
  static std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                                    std::error_code* error = nullptr);

  // Writes `bytes` to a new file in `directory` under the first of candidateName(0),
  // candidateName(1), ... that no file has yet, never over an existing one, and returns
  // its path. The content is complete and synced before the name appears, so a reader
  // never sees part of it. Nothing (with the reason in *error) when it could not be
  // written; then no file is left behind. The temporary file is hidden and begins with
  // `temporaryPrefix` followed by this process's id, so a sweep can tell an abandoned one
  // (see isAbandonedTemporary) from one still being written.
  using CandidateName = std::function<std::string(std::uint64_t attempt)>;
  // With Durability::deferred the file and its name are not synced: the caller makes a
  // batch of them durable at once with syncFileSystemOf(directory). Either way a reader
  // never sees a partly written file under the new name.
  static std::optional<std::string> createExclusively(const std::string& directory, std::string_view bytes,
                                                      std::string_view temporaryPrefix,
                                                      const CandidateName& candidateName,
                                                      std::error_code* error = nullptr,
                                                      Durability durability = Durability::immediate);
  // Gives the file at `from`, complete and of the caller's own, a name in `directory` (on
  // the same file system): the first of candidateName(0), candidateName(1), ... that no
  // file has, never over an existing one. Returns the new path; nothing (with the reason in
  // *error) when it could not be moved, and then the file is still at `from`. Immediate
  // durability syncs the directory (the file's content is the caller's to sync); deferred
  // leaves it to syncFileSystemOf, as for createExclusively.
  static std::optional<std::string> renameExclusively(const std::string& from, const std::string& directory,
                                                      const CandidateName& candidateName,
                                                      std::error_code* error = nullptr,
                                                      Durability durability = Durability::immediate);
  // Writes `bytes` over an existing regular file, in place and cut to their length, never
  // through a link; immediate durability syncs it. Not atomic: only for a file nobody reads
  // under its present name (a hidden temporary that renameExclusively publishes next).
  static std::error_code rewriteInPlace(const std::string& path, std::string_view bytes,
                                        Durability durability = Durability::immediate);
  // Writes out every pending change of the file system holding `directory` (syncfs).
  static std::error_code syncFileSystemOf(const std::string& directory);
  // A name `temporaryPrefix` + pid + "-..." whose writing process no longer runs.
  static bool isAbandonedTemporary(std::string_view name, std::string_view temporaryPrefix);

  // Removes what writeFileAtomically(path, ...) leaves when its process is killed before
  // the rename. Only for a caller that knows no writer of `path` is running (it holds the
  // lock all writers take). Answers how many it removed.
  static std::size_t removeAbandonedWrites(const std::string& path);

  // When the directory or file came to be: its birth time where the file system keeps
  // one, else its last status change. Nothing when it cannot be looked at.
  static std::optional<double> creationTime(const std::string& path);
  // What tells this directory from one made in its place after it was removed: its device,
  // its inode and, where the file system keeps one, its birth time. Nothing when it cannot
  // be looked at.
  static std::optional<std::string> identity(const std::string& path);

  // A file that is already gone counts as removed.
  static std::error_code removeFile(const std::string& path);

  // Removes a directory and everything below it; a missing one counts as removed.
  static std::error_code removeTree(const std::string& path);

  // Whether entries can be made and removed in the directory: nothing when they can, else
  // why not (a read-only file system, say).
  static std::error_code checkChangeableDirectory(const std::string& path);

  static bool fileExists(const std::string& path);
  static bool isDirectory(const std::string& path);
  // The path itself is a symbolic link (whatever it points to, if anything).
  static bool isSymbolicLink(const std::string& path);
  // A directory itself, not a symbolic link to one.
  static bool isPlainDirectory(const std::string& path);
  // Removes the file; false when it was not there (*error clear) or could not be removed
  // (*error set).
  static bool removeExistingFile(const std::string& path, std::error_code* error);

  // Names of the entries (without "." and ".."), sorted so callers see a stable order.
  static std::vector<std::string> listDirectory(const std::string& path, std::error_code* error = nullptr);

  // Renames path to path + suffix (replacing an earlier one), so a damaged file can be
  // kept for inspection without being read again.
  static std::error_code moveAside(const std::string& path, std::string_view suffix);

  // Joins two path pieces with exactly one separator between them.
  static std::string join(std::string_view directory, std::string_view name);
};

std::error_code make_error_code(FileSystem::Error error);

}  // namespace trakelle

template <>
struct std::is_error_code_enum<trakelle::FileSystem::Error> : std::true_type {};
