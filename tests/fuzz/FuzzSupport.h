// What the feature targets share: a throw-away container (so no target writes below the real
// home directory), a store in memory and a way to split one input into several fields.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/data/Value.h"
#include "platform/io/FileSystem.h"
#include "platform/base/SystemLog.h"
#include "platform/storage/Container.h"
#include "storage/TKSDKStorageProtocol.h"
#include "support/MemoryStorage.h"

namespace trakelle::fuzz {

// Takes the platform's log lines without writing them: broken input makes the platform
// complain on every run, and ten million runs of that would only fill the campaign's log.
class QuietSystemLog : public SystemLog {
 public:
  bool isEnabled(SystemLogLevel) const override { return false; }
  void write(std::string_view, std::string_view, SystemLogLevel, std::string_view) override {}
};

// Installs, once per process, a container below a fresh temporary directory that is removed
// at exit, and the quiet log. Returns the container's root.
inline const std::string& temporaryContainer() {
  // Kept for the life of the process: the clean-up at exit still needs it.
  static const std::string* const root = [] {
    // In memory when the machine offers it: the stores sync every write to disk, and on a
    // memory file system that costs nothing, which is what lets a campaign reach millions
    // of runs.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : FileSystem::isDirectory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/trakelle-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    ContainerRoots roots{pattern + "/app", pattern + "/device", pattern + "/groups"};
    Platform::setContainer(std::make_shared<Container>(std::move(roots)));
    Platform::setSystemLog(std::make_shared<QuietSystemLog>());
    auto* path = new std::string(std::move(pattern));
    std::atexit([] { (void)FileSystem::removeTree(temporaryContainer()); });
    return path;
  }();
  return *root;
}

// Waits until the log lines of this run were handed out, so that nothing it allocated is
// still queued when the run ends: the leak check compares allocations run by run.
inline void settle() { TKSDKLog::flush(); }

// The input cut into fields at newlines: each call takes the text up to the next newline
// (or all that is left for the last one).
class Fields {
 public:
  Fields(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  std::string next() {
    const auto end = rest_.find('\n');
    std::string field(rest_.substr(0, end));
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return field;
  }
  std::string rest() {
    std::string all(rest_);
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

}  // namespace trakelle::fuzz
