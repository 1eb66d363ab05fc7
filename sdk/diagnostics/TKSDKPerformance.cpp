/*
 * Keeps named stopwatches and a map of info values: start notes a time, and stop turns it into
 * whole milliseconds stored under the same key, where the info methods find it. There is no
 * locking here, so callers must not use one object from several threads at once.
 */
#include "diagnostics/TKSDKPerformance.h"

#include <cmath>
#include <cstdint>

#include "platform/time/Clock.h"
#include "platform/base/Platform.h"

namespace trakelle {

namespace {
Value deepLinkStatusName(const Value& status) {
  const auto number = status.asInt64();
  if (number == 0) return Value("NOT_FOUND");
  if (number == 1) return Value("FOUND");
  return Value("ERROR");
}
}  // namespace

// Starting a key again restarts its watch.
void TKSDKPerformance::start(const std::string& key) { watches_[key] = Platform::clock()->now(); }

void TKSDKPerformance::stop(const std::string& key) {
  auto it = watches_.find(key);
  // The watch is removed once stopped, so a second stop, or one without a start, leaves the stored
  // info as it is.
  if (it == watches_.end()) return;
  // Wall time near 1.7e9 s carries only ~0.2 µs of precision, so settle on whole
  // microseconds before truncating: 100 ms must not come out as 99.
  const double elapsedUs = std::round((Platform::clock()->now() - it->second) * 1e6);
  watches_.erase(it);
  // Fractions of a millisecond are still dropped: 99.9 ms is 99900 µs and is stored as 99.
  info_[key] = Value(static_cast<std::int64_t>(std::trunc(elapsedUs / 1000.0)));
}

void TKSDKPerformance::setInfo(std::optional<Value> value, const std::string& key) {
  if (!value) {
    info_.erase(key);
    return;
  }
  const bool isNumber = value->isInt64() || value->isUInt64() || value->isDouble() || value->isBool();
  // Only numeric codes are translated; a status given as text is stored unchanged.
  if (key == "ddl.status" && isNumber) {
    info_[key] = deepLinkStatusName(*value);
    return;
  }
  info_[key] = std::move(*value);
}

std::optional<Value> TKSDKPerformance::infoForKey(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::optional<Value> TKSDKPerformance::infoForKeyAndRemove(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto it = info_.find(*key);
  if (it == info_.end()) return std::nullopt;
  // The value is moved out before erase destroys the entry; a second call for the same key finds
  // nothing.
  Value value = std::move(it->second);
  info_.erase(it);
  return value;
}

}  // namespace trakelle
