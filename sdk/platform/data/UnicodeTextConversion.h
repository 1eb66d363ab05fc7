#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trakelle::unicode {

// UTF-8 to the UTF-16 the platform's text works in, and back; nothing for ill-formed input.
std::optional<std::u16string> toUTF16(std::string_view text);
std::optional<std::string> toUTF8(std::u16string_view text);

}  // namespace trakelle::unicode
