#include "platform/data/RegularExpression.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "platform/data/UnicodeTextConversion.h"

namespace trakelle {

struct RegularExpression::Compiled {
  // A compiled pattern is safe to share between threads; each match gets its own matcher.
  std::unique_ptr<icu::RegexPattern> pattern;
};

RegularExpression::RegularExpression(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}

RegularExpression::~RegularExpression() = default;

std::shared_ptr<const RegularExpression> RegularExpression::make(std::string_view pattern) {
  auto utf16 = unicode::toUTF16(pattern);
  if (!utf16) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  const icu::UnicodeString text(false, utf16->data(), static_cast<int32_t>(utf16->size()));
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(text, 0, where, status));
  if (U_FAILURE(status) || !compiled) return nullptr;
  return std::shared_ptr<const RegularExpression>(
      new RegularExpression(std::make_unique<Compiled>(Compiled{std::move(compiled)})));
}

bool RegularExpression::matchesWhole(std::string_view text) const {
  auto utf16 = unicode::toUTF16(text);
  if (!utf16) return false;
  const icu::UnicodeString input(false, utf16->data(), static_cast<int32_t>(utf16->size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher) return false;
  // matches() asks for the whole input, not a match that stops before a final line end.
  const bool matched = matcher->matches(status);
  return U_SUCCESS(status) && matched;
}

}  // namespace trakelle
