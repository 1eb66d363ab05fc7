#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "trakelle/Value.h"

namespace trakelle {

// Whether an in-app event fits the one cache record it may become. The cache reads back
// records of at most TKSDKEventCacheFile::kMaxRecordBytes and deletes larger ones as
// damaged, so an event that could not be read back is refused when it is logged instead
// of being kept for a replay that would throw it away.
class TKSDKEventSize {
 public:
  // What the rest of a record takes beside the event's own name and values: the device's
  // fields, the metadata and the property list's markup.
  static constexpr std::size_t kRecordAllowance = 64 * 1024;

  // The bytes the event's name and values take in its record, at most (as its request
  // carries them, with the markup's escapes).
  static std::size_t recordBytes(const std::string& name, const std::optional<Value>& values);
  // Every event's record carries the additional data too (as its text), so it counts.
  static bool fitsOneRecord(const std::string& name, const std::optional<Value>& values,
                            const std::optional<std::string>& additionalDataText);
  // Whether additional data this large leaves room in a record for an event at all.
  static bool additionalDataFits(const std::string& additionalDataText);
};

}  // namespace trakelle
