/*
 * Lower-cases UTF-8 by a round trip through UTF-16, the form ICU's string functions take,
 * measuring the result before writing it.
 */
#include "platform/data/UnicodeText.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "platform/data/UnicodeTextConversion.h"

namespace trakelle {

std::optional<std::string> UnicodeText::lowercased(std::string_view text) {
  auto utf16 = unicode::toUTF16(text);
  if (!utf16) return std::nullopt;
  const auto length = static_cast<int32_t>(utf16->size());
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no language's special rules (Turkish dotless i and the like).
  const int32_t needed = u_strToLower(nullptr, 0, utf16->data(), length, "", &status);
  // Measuring with no buffer reports an overflow for any non-empty result, so that one error is
  // the expected answer and not a failure.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string lower(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), needed, utf16->data(), length, "", &status);
  if (U_FAILURE(status)) return std::nullopt;
  return unicode::toUTF8(lower);
}

}  // namespace trakelle
