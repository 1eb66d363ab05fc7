/*
 * Builds one log line from its parts and writes it to standard error, and keeps the process's
 * current log in a slot that both Platform accessors reach under one mutex.
 */
#include "platform/base/SystemLog.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/base/Platform.h"

namespace trakelle {

std::string_view toString(SystemLogLevel level) {
  switch (level) {
    case SystemLogLevel::Debug: return "debug";
    case SystemLogLevel::Info: return "info";
    case SystemLogLevel::Error: return "error";
    case SystemLogLevel::Fault: return "fault";
  }
  // Reached when the level holds a value outside the enumerators.
  return "info";
}

bool SystemLog::isEnabled(SystemLogLevel) const { return true; }

void SystemLog::write(std::string_view subsystem, std::string_view category, SystemLogLevel level,
                      std::string_view line) {
  std::string text;
  text.reserve(subsystem.size() + category.size() + line.size() + 16);
  text.append(subsystem).append(":").append(category).append(" <").append(toString(level)).append("> ");
  text.append(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  // One write(2) per line keeps lines from different threads and processes whole.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line; a short write instead goes round again from
    // the first unwritten byte.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {
std::mutex gSystemLogMutex;
std::shared_ptr<SystemLog>& systemLogSlot() {
  static auto* slot = new std::shared_ptr<SystemLog>();  // immortal: logging may happen during exit
  return *slot;
}
}  // namespace

std::shared_ptr<SystemLog> Platform::systemLog() {
  std::lock_guard lock(gSystemLogMutex);
  auto& slot = systemLogSlot();
  // Built on first use, and again after setSystemLog(nullptr) empties the slot. The caller holds
  // its own shared_ptr, so a log replaced meanwhile lives until that caller lets go.
  if (!slot) slot = std::make_shared<SystemLog>();
  return slot;
}

void Platform::setSystemLog(std::shared_ptr<SystemLog> log) {
  std::lock_guard lock(gSystemLogMutex);
  systemLogSlot() = std::move(log);
}

}  // namespace trakelle
