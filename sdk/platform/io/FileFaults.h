#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace trakelle {

// The file calls a fault can be injected into.
// `list` (a directory listing) is counted or failed only when asked for by name: the
// listings are what the cache's fast path avoids, not a disk fault of their own.
enum class FileCall : std::uint8_t { write, fsync, rename, link, read, list };

// A seam for tests of what the client does when the disk refuses: the Nth file call of the
// chosen kinds (counted from arming, across every thread) fails with the given errno, as a
// full disk (ENOSPC), a failing one (EIO) or a container turned read-only (EACCES) would.
// Off by default; while off, each call site pays one relaxed atomic load.
class FileFaults {
 public:
  static constexpr unsigned kAllCalls = 0x1F;
  static constexpr unsigned bit(FileCall call) { return 1u << static_cast<unsigned>(call); }

  // The `nth` call (1 for the next one) among `calls` fails with `error`; later calls
  // succeed. A second arm replaces the first.
  static void failNth(std::uint64_t nth, int error, unsigned calls = kAllCalls);
  // Counts calls among `calls` without failing any, to learn how many a session makes.
  static void count(unsigned calls = kAllCalls);
  // What fails under a directory: the writes of its files, or those and the creation of
  // any directory not yet there (a disk so full that not even a directory entry fits).
  enum class Under : std::uint8_t { fileWrites, fileWritesAndNewDirectories };
  // Every write of a file under `directory` fails with `error` until disarmed, as a full
  // disk behind one root (the app's container, say) while another root still takes writes.
  static void failUnder(std::string directory, int error, Under what = Under::fileWrites);
  // Off again: no counting, no failures.
  static void disarm();

  // Calls among the chosen kinds since arming.
  static std::uint64_t calls();
  // Whether the armed failure has happened.
  static bool fired();

  // At each call site: 0, or the errno the call must fail with.
  static int check(FileCall call) {
    if (!armed_.load(std::memory_order_relaxed)) return 0;
    return checkArmed(call);
  }
  // Where a file is about to be written: 0, or the errno armed for its directory.
  static int checkPath(std::string_view path) {
    if (!armed_.load(std::memory_order_relaxed)) return 0;
    return checkDirectory(path, false);
  }
  // Where a directory is about to be created: 0, or the errno armed for the directory it
  // would be made in.
  static int checkNewDirectory(std::string_view path) {
    if (!armed_.load(std::memory_order_relaxed)) return 0;
    return checkDirectory(path, true);
  }

 private:
  static int checkArmed(FileCall call);
  static int checkDirectory(std::string_view path, bool newDirectory);
  static std::atomic<bool> armed_;
};

}  // namespace trakelle
