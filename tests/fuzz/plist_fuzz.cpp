// Property lists in both forms, XML and binary: the Info.plist, the stores' files and the
// request cache's records are read through this.
#include <cstdint>
#include <string_view>

#include "platform/data/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = trakelle::parsePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed) (void)trakelle::toXmlPropertyList(*parsed.value());
  return 0;
}
