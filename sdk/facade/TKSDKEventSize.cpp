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

}  // namespace

std::size_t TKSDKEventSize::recordBytes(const std::string& name, const std::optional<Value>& values) {
  // The name goes in twice ("event" and "eventName"), the values once as their text.
  const auto valueText = TKSDKRequestPipeline::eventValueText(values, TKSDKEventOptionInAppEvent);
  return 2 * escapedSize(name) + escapedSize(valueText);
}

bool TKSDKEventSize::fitsOneRecord(const std::string& name, const std::optional<Value>& values,
                                   const std::optional<std::string>& additionalDataText) {
  const std::size_t extra = additionalDataText ? escapedSize(*additionalDataText) : 0;
  return recordBytes(name, values) + extra + kRecordAllowance <= TKSDKEventCacheFile::kMaxRecordBytes;
}

bool TKSDKEventSize::additionalDataFits(const std::string& additionalDataText) {
  return escapedSize(additionalDataText) + kRecordAllowance <= TKSDKEventCacheFile::kMaxRecordBytes;
}

}  // namespace trakelle
