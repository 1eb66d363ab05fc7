// Links that open the app and URLs from answers: parsing, components and percent-decoding.
#include <cstdint>
#include <string_view>

#include "platform/net/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto url = trakelle::URL::parse(text)) {
    (void)url->queryItems();
    (void)trakelle::URL::fromComponents(url->components());
  }
  (void)trakelle::URL::removingPercentEncoding(text);
  (void)trakelle::URL::addingPercentEncoding(text, trakelle::URLAllowedCharacters::query);
  return 0;
}
