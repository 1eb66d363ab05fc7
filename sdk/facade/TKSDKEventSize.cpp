#include "facade/TKSDKEventSize.h"

#include "common/TKSDKEventOptions.h"
#include "facade/TKSDKRequestPipeline.h"
#include "transport/TKSDKEventCacheFile.h"

namespace trakelle {

namespace {

// A character the property list escapes takes at most six bytes ("&quot;").
std::size_t escapedSize(const std::string& text) {
  std::size_t size = text.size();
  for (const char c : text) {
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') size += 5;
  }
  return size;
}

// The bytes the event's name and values take in its record, at most (as its request
// carries them, with the markup's escapes).
std::size_t recordBytes(const std::string& name, const std::optional<Value>& values) {
  // The name goes in twice ("event" and "eventName"), the values once as their text.
  const auto valueText = TKSDKRequestPipeline::eventValueText(values, TKSDKEventOptionInAppEvent);
  return 2 * escapedSize(name) + escapedSize(valueText);
}

}  // namespace

std::size_t TKSDKEventSize::additionalDataBytes(const std::string& additionalDataText) {
  return escapedSize(additionalDataText);
}

bool TKSDKEventSize::fitsOneRecord(const std::string& name, const std::optional<Value>& values,
                                   std::size_t additionalDataBytes) {
  return recordBytes(name, values) + additionalDataBytes + kRecordAllowance <= TKSDKEventCacheFile::kMaxRecordBytes;
}

bool TKSDKEventSize::additionalDataFits(std::size_t additionalDataBytes) {
  return additionalDataBytes + kRecordAllowance <= TKSDKEventCacheFile::kMaxRecordBytes;
}

}  // namespace trakelle
