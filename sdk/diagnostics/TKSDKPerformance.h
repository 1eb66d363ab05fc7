#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

// Named stopwatches and notes whose results the launch requests carry in their "meta"
// block. Not locked: every caller runs on the facade's serial queue.
class TKSDKPerformance {
 public:
  // Starts (or restarts) the stopwatch `key`.
  void start(const std::string& key);
  // Stores the elapsed whole milliseconds of a running stopwatch; nothing otherwise.
  void stop(const std::string& key);

  // A missing value removes the key. A number for "ddl.status" is stored as its name.
  void setInfo(std::optional<Value> value, const std::string& key);
  std::optional<Value> infoForKey(const std::string& key) const;
  std::optional<Value> infoForKeyAndRemove(const std::optional<std::string>& key);

 private:
  std::map<std::string, double, std::less<>> watches_;
  std::map<std::string, Value, std::less<>> info_;
};

}  // namespace trakelle
