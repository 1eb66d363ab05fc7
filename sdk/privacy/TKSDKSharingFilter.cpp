#include "privacy/TKSDKSharingFilter.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

namespace trakelle {

namespace {

// The C library's Unicode classes and case mapping, without touching the process's locale.
// Nothing when the system has no UTF-8 locale; identifiers are then read as ASCII only.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// The next code point of UTF-8 text, or nothing for a byte sequence that is not UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 0; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at++]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Combining marks, connector punctuation and the two joiners: word characters of the
// platform's pattern that the C library files under punctuation.
bool isWordMarkOrConnector(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200C || c == 0x200D || c == 0x203F ||
         c == 0x2040 || c == 0x2054 || c == 0xFE33 || c == 0xFE34 || (c >= 0xFE4D && c <= 0xFE4F) || c == 0xFF3F;
}

// Letters and digits of any script, and underscore, as the platform's Unicode-aware
// pattern reads them.
bool isIdentifierCharacter(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return true;
  if (c < 0x80) return false;
  const locale_t locale = unicodeLocale();
  if (locale == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(c), locale) != 0 || isWordMarkOrConnector(c);
}

char32_t lowerCased(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c < 0x80) return c;
  const locale_t locale = unicodeLocale();
  if (locale == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

// The identifier lower-cased, or nothing when it does not match: 1 to 45 UTF-16 units
// (the platform's measure), each character a letter, digit or underscore.
std::optional<std::string> validLowerCased(std::string_view identifier) {
  if (identifier.empty()) return std::nullopt;
  std::string out;
  out.reserve(identifier.size());
  std::size_t units = 0;
  for (std::size_t at = 0; at < identifier.size();) {
    const auto c = nextCodePoint(identifier, at);
    if (!c || !isIdentifierCharacter(*c)) return std::nullopt;
    units += *c > 0xFFFF ? 2 : 1;
    if (units > TKSDKSharingFilter::kMaxIdentifierLength) return std::nullopt;
    appendUTF8(out, lowerCased(*c));
  }
  return out;
}

}  // namespace

bool TKSDKSharingFilter::isValidIdentifier(std::string_view identifier) {
  return validLowerCased(identifier).has_value();
}

std::optional<std::vector<std::string>> TKSDKSharingFilter::filtered(
    const std::optional<std::vector<std::string>>& partners) {
  if (!partners || partners->empty()) return std::nullopt;
  std::vector<std::string> kept;
  for (const std::string& partner : *partners) {
    auto identifier = validLowerCased(partner);
    if (!identifier) continue;
    if (*identifier == "all") return std::vector<std::string>{"all"};
    kept.push_back(std::move(*identifier));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace trakelle
