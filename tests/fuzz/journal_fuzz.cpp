// The journal an earlier run left: read at every start, from a folder the app shares with
// whatever else runs as its user.
#include <cstdint>
#include <string_view>

#include "journal/TKSDKJournal.h"
#include "platform/data/PackedValue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Every record the start accepts is unpacked the way the pipeline does, without checks:
  // it must hold one whole event.
  for (const auto& entry : trakelle::TKSDKJournal::parse(bytes)) {
    std::string_view packed = entry.packed;
    (void)trakelle::PackedValue::takeText(packed);
    const bool hasValues = packed.front() != 0;
    packed.remove_prefix(1);
    if (hasValues) (void)trakelle::PackedValue::take(packed);
    if (!packed.empty()) __builtin_trap();
  }
  // The checked reader on its own, on any bytes.
  std::string_view rest = bytes;
  (void)trakelle::PackedValue::takeChecked(rest);
  return 0;
}
