// The JSON reader and writer: answers of the service and files on disk reach them.
#include <cstdint>
#include <string_view>

#include "platform/data/Json.h"
#include "support/NlohmannJsonReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader accepts and refuses what nlohmann-json's parser does, with the same tree.
  const auto reference = trakelle::testing::parseWithNlohmann(text);
  const auto read = trakelle::parseJson(text, true);
  if (read.ok() != reference.has_value() || (reference && !(*read.value() == *reference))) __builtin_trap();
  for (const bool fragments : {false, true}) {
    const auto parsed = trakelle::parseJson(text, fragments);
    if (parsed)
      (void)trakelle::toJson(*parsed.value(), trakelle::JsonWriteOptions{.pretty = true, .fragmentsAllowed = true});
  }
  return 0;
}
