#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/SystemLog.h"

namespace trakelle {

// A system log that keeps its lines for the test to read; install() puts it in the
// platform registry for the life of the object.
class RecordingSystemLog : public SystemLog {
 public:
  struct Line {
    std::string subsystem;
    std::string category;
    SystemLogLevel level;
    std::string text;
  };

  static std::shared_ptr<RecordingSystemLog> install();
  ~RecordingSystemLog() override;

  void write(std::string_view subsystem, std::string_view category, SystemLogLevel level,
             std::string_view line) override;

  std::vector<Line> lines() const;
  // Lines whose text contains `needle`.
  std::vector<Line> linesContaining(const std::string& needle) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace trakelle
