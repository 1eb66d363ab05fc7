#pragma once

#include <memory>
#include <string_view>

namespace trakelle {

enum class SystemLogLevel { Debug, Info, Error, Fault };

// The unified log: every line carries its subsystem, category and level. The default
// writes one line per call to standard error; tests install a recording one through
// Platform::setSystemLog.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual bool isEnabled(SystemLogLevel level) const;
  virtual void write(std::string_view subsystem, std::string_view category, SystemLogLevel level,
                     std::string_view line);
};

std::string_view toString(SystemLogLevel level);

}  // namespace trakelle
