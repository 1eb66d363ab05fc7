// Keyed archives, as the stores keep archived values.
#include <cstdint>

#include "platform/data/KeyedArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const trakelle::Value::Data bytes(data, data + size);
  (void)trakelle::KeyedArchive::unarchivedValue(bytes);
  return 0;
}
