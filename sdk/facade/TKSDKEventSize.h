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

  // The bytes the additional data's text takes in every event's record, at most (with the
  // markup's escapes): worked out once when it is set, not for each event.
  static std::size_t additionalDataBytes(const std::string& additionalDataText);
  // Every event's record carries the additional data too, so its bytes count.
  static bool fitsOneRecord(const std::string& name, const std::optional<Value>& values,
                            std::size_t additionalDataBytes);
  // Whether additional data this large leaves room in a record for an event at all.
  static bool additionalDataFits(std::size_t additionalDataBytes);
};

}  // namespace trakelle
