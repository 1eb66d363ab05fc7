#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trakelle {

// The platform's regular expressions (ICU's engine and syntax): Unicode-aware classes such
// as \w and \d, and counts in code points, as patterns written for the phone expect.
// Immutable once made, so one expression serves every thread.
class RegularExpression {
 public:
  // Nothing when the pattern (UTF-8) does not compile.
  static std::shared_ptr<const RegularExpression> make(std::string_view pattern);

  // Whether the pattern matches the whole of a UTF-8 text. Bytes that are not UTF-8 make
  // no text on the platform, so they never match.
  bool matchesWhole(std::string_view text) const;

  ~RegularExpression();
  RegularExpression(const RegularExpression&) = delete;
  RegularExpression& operator=(const RegularExpression&) = delete;

 private:
  struct Compiled;
  explicit RegularExpression(std::unique_ptr<Compiled> compiled);
  const std::unique_ptr<Compiled> compiled_;
};

}  // namespace trakelle
