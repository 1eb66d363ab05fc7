// Bodies of the service's answers as the HTTP client reads them.
#include <cstdint>
#include <optional>
#include <string>

#include "transport/TKSDKHTTPAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)trakelle::TKSDKHTTPAnswer::parseJSONObject(body);
  const trakelle::Value::Data bytes(data, data + size);
  (void)trakelle::TKSDKHTTPAnswer::dictionaryFromData(&bytes);
  return 0;
}
