/*
 * Converts between UTF-8 and UTF-16 with ICU, in two passes each way: one without a buffer to
 * learn the length, one to fill a string of exactly that size.
 */
#include "platform/data/UnicodeTextConversion.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>

namespace trakelle {

namespace unicode {

std::optional<std::u16string> toUTF16(std::string_view text) {
  // ICU counts in int32_t, so a longer text is refused before the cast could change its length.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const auto length = static_cast<int32_t>(text.size());
  int32_t needed = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Without a substitution character ill-formed UTF-8 (overlong forms, surrogates, values
  // past U+10FFFF, cut sequences) is an error rather than U+FFFD.
  u_strFromUTF8(nullptr, 0, &needed, text.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  // ICU functions return at once when handed a failed status, so the overflow from measuring has
  // to be cleared.
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), needed, nullptr, text.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::optional<std::string> toUTF8(std::u16string_view text) {
  const auto length = static_cast<int32_t>(text.size());
  int32_t needed = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &needed, text.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, nullptr, text.data(), length, &status);
  // The exact-size buffer has no room for a terminating NUL; ICU gives only a warning for that,
  // which U_FAILURE does not count.
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace unicode

}  // namespace trakelle
