/*
 * Makes chosen file calls report a planned error, from one process-wide plan guarded by its own
 * mutex. failNth() plans a single failure by call count and failUnder() plans failures by path;
 * checkArmed() and checkDirectory() then answer with the planned error, or 0 when the plan does
 * not cover the call.
 */
#include "platform/io/FileFaults.h"

#include <mutex>

namespace trakelle {

namespace {

struct Plan {
  std::mutex mutex;
  unsigned calls = 0;
  std::uint64_t nth = 0;  // 0: count only
  int error = 0;
  std::uint64_t seen = 0;
  bool fired = false;
  std::string directory;  // empty: no directory fails
  int directoryError = 0;
  bool newDirectoriesFail = false;
};

Plan& plan() {
  static auto* instance = new Plan();  // used until exit, from any thread
  return *instance;
}

}  // namespace

std::atomic<bool> FileFaults::armed_{false};

void FileFaults::failNth(std::uint64_t nth, int error, unsigned calls) {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  p.calls = calls;
  p.nth = nth;
  p.error = error;
  p.seen = 0;
  p.fired = false;
  armed_.store(true);
}

void FileFaults::count(unsigned calls) { failNth(0, 0, calls); }

void FileFaults::failUnder(std::string directory, int error, Under what) {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  // An empty mask makes checkArmed() pass every call, so an earlier count-based plan can't fire
  // beside the directory one.
  p.calls = 0;
  p.nth = 0;
  p.seen = 0;
  p.fired = false;
  while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();
  p.directory = std::move(directory);
  p.directoryError = error;
  p.newDirectoriesFail = what == Under::fileWritesAndNewDirectories;
  armed_.store(true);
}

// The counters stay as they are, so calls() and fired() can still be read after disarming.
void FileFaults::disarm() {
  armed_.store(false);
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  p.nth = 0;
  p.error = 0;
  p.directory.clear();
  p.directoryError = 0;
  p.newDirectoriesFail = false;
}

std::uint64_t FileFaults::calls() {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  return p.seen;
}

bool FileFaults::fired() {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  return p.fired;
}

int FileFaults::checkArmed(FileCall call) {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  if ((p.calls & bit(call)) == 0) return 0;
  ++p.seen;
  // Fails exactly once: with nth 3, matching calls one and two return 0, the third returns the
  // error, and the fourth passes again because seen has moved on to 4.
  if (p.nth == 0 || p.seen != p.nth) return 0;
  p.fired = true;
  return p.error;
}

int FileFaults::checkDirectory(std::string_view path, bool newDirectory) {
  auto& p = plan();
  std::lock_guard lock(p.mutex);
  if (p.directory.empty() || !path.starts_with(p.directory)) return 0;
  // A shared prefix must end at a path separator: a plan for /data/log covers /data/log/a but not
  // /data/logs.
  if (path.size() != p.directory.size() && path[p.directory.size()] != '/') return 0;
  // The failing directory itself is there already: only what would be made inside it fails.
  if (newDirectory && (!p.newDirectoriesFail || path.size() == p.directory.size())) return 0;
  p.fired = true;
  return p.directoryError;
}

}  // namespace trakelle
