/*
 * Stores system log lines in memory in the order they are written. The platform registry and the
 * test share ownership of the installed object, so the test can still read it after the registry
 * slot is emptied.
 */
#include "support/RecordingSystemLog.h"

#include "platform/base/Platform.h"

namespace trakelle {

std::shared_ptr<RecordingSystemLog> RecordingSystemLog::install() {
  auto log = std::make_shared<RecordingSystemLog>();
  Platform::setSystemLog(log);
  return log;
}

RecordingSystemLog::~RecordingSystemLog() = default;

void RecordingSystemLog::write(std::string_view subsystem, std::string_view category, SystemLogLevel level,
                               std::string_view line) {
  std::lock_guard lock(mutex_);
  // Copies the text, since the views need not outlive the call.
  lines_.push_back({std::string(subsystem), std::string(category), level, std::string(line)});
}

std::vector<RecordingSystemLog::Line> RecordingSystemLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<RecordingSystemLog::Line> RecordingSystemLog::linesContaining(const std::string& needle) const {
  // Searches under its own lock; calling lines() here would lock the same non-recursive mutex
  // twice.
  std::lock_guard lock(mutex_);
  std::vector<Line> found;
  for (const auto& line : lines_) {
    if (line.text.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

void RecordingSystemLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace trakelle
