/*
 * Turns a printf-style format and a list of typed arguments into text, appended to a string. The
 * two entry points at the end build a Formatter for one pass: literal text is copied through, and
 * each directive is parsed into a Spec and sent to a handler chosen by its conversion letter. The
 * handler then looks at the argument's own kind. Numbers mostly go through snprintf with a rebuilt
 * format, while text, characters and addresses are padded here. All directives share one cursor
 * over the arguments, so a width or precision given as a star must be taken before the value it
 * applies to.
 */
#include "platform/data/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/data/Utf8.h"

namespace trakelle {

namespace {

// For width and precision, -1 means not given, which differs from 0: "%.0f" asks for no decimals,
// while "%f" leaves the C default.
struct Spec {
  bool leftAlign = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zeroPad = false;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// Good for one format only, since the argument cursor is not rewound. It borrows the output string
// and the argument array, so both must outlive it.
class Formatter {
 public:
  Formatter(std::string& out, const FormatArg* args, std::size_t count) : out_(out), args_(args), count_(count) {}

  // Ends at the terminator: directive() returns a position after what it consumed, or the
  // terminator itself when the format stops in the middle of a directive.
  void run(const char* format) {
    const char* p = format;
    while (*p != '\0') {
      const char* percent = std::strchr(p, '%');
      if (percent == nullptr) {
        out_.append(p);
        return;
      }
      out_.append(p, percent);
      p = directive(percent);
    }
  }

 private:
  // Returns null once the arguments run out. The handlers then print nothing, and a star width or
  // precision reads as 0.
  const FormatArg* next() { return index_ < count_ ? &args_[index_++] : nullptr; }

  // Formats one directive starting at '%' and returns where the literal text resumes.
  const char* directive(const char* percent) {
    const char* p = percent + 1;
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%08d" gives
    // zeroPad and width 8.
    for (;; ++p) {
      if (*p == '-')
        spec.leftAlign = true;
      else if (*p == '+')
        spec.plus = true;
      else if (*p == ' ')
        spec.space = true;
      else if (*p == '#')
        spec.alternate = true;
      else if (*p == '0')
        spec.zeroPad = true;
      else if (*p == '\'')
        continue;  // thousands grouping: not shown in the POSIX locale anyway
      else
        break;
    }
    if (*p == '*') {
      ++p;
      const auto width = intArgument();
      // As in C, a negative star width means left-align to its absolute value: -6 becomes width 6.
      // The negation can't overflow because intArgument() bounds the value.
      if (width < 0) spec.leftAlign = true;
      spec.width = static_cast<int>(width < 0 ? -width : width);
    } else {
      p = readNumber(p, spec.width);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        const auto precision = intArgument();
        // A negative star precision counts as not given, as in C.
        spec.precision = precision < 0 ? -1 : static_cast<int>(precision);
      } else {
        // A dot without digits means precision 0, so this is set first; readNumber() leaves the
        // target alone when it finds no digit.
        spec.precision = 0;
        p = readNumber(p, spec.precision);
      }
    }
    // Length modifiers only describe what C would have passed; the argument's own type wins.
    while (*p == 'h' || *p == 'l' || *p == 'q' || *p == 'L' || *p == 'z' || *p == 'j' || *p == 't') ++p;

    spec.conversion = *p;
    switch (spec.conversion) {
      case '%': out_.push_back('%'); return p + 1;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': integer(spec, next()); return p + 1;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': floating(spec, next()); return p + 1;
      case 'c':
      case 'C': character(spec, next()); return p + 1;
      case 's':
      case 'S':
      case '@': object(spec, next()); return p + 1;
      case 'p': pointer(spec, next()); return p + 1;
      case 'n':
        // The argument is still consumed, so the directives after it keep their own arguments.
        next();  // never write through an argument
        return p + 1;
      // The format ended inside the directive. Return the terminator, not the position after it,
      // or run() would read past the end of the string.
      case '\0': out_.append(percent, p); return p;
      default:
        // Not a directive: keep the text as written.
        out_.append(percent, p + 1);
        // No value is consumed here, so the next directive gets the argument that would have come
        // next.
        return p + 1;
    }
  }

  static const char* readNumber(const char* p, int& target) {
    if (*p < '0' || *p > '9') return p;
    long value = 0;
    while (*p >= '0' && *p <= '9') {
      // Stops accumulating once the value reaches 2^20, so long digit runs can't overflow, but
      // keeps consuming digits. "99999999" stops at 9999999 and is then cut to 1048576.
      if (value < (1 << 20)) value = value * 10 + (*p - '0');
      ++p;
    }
    target = static_cast<int>(std::min<long>(value, 1 << 20));
    return p;
  }

  // A width or precision taken from the arguments, bounded so a stray value cannot ask
  // for gigabytes of padding.
  std::int64_t intArgument() {
    constexpr std::int64_t kLimit = 1 << 20;
    const FormatArg* arg = next();
    if (arg == nullptr) return 0;
    std::int64_t value = 0;
    switch (arg->kind) {
      case FormatArg::Kind::Int:
      case FormatArg::Kind::Char: value = arg->i; break;
      // Capped before the cast, because a large unsigned value would turn negative and read as
      // left-align or no precision.
      case FormatArg::Kind::UInt: value = static_cast<std::int64_t>(std::min<std::uint64_t>(arg->u, kLimit)); break;
      case FormatArg::Kind::Double:
        // Infinity and NaN leave 0. Other doubles are clamped before the cast, since converting an
        // out-of-range double to an integer is undefined.
        if (std::isfinite(arg->d))
          value = static_cast<std::int64_t>(std::clamp(arg->d, -double(kLimit), double(kLimit)));
        break;
      case FormatArg::Kind::ValueRef: value = static_cast<const Value*>(arg->pointer)->asInt64().value_or(0); break;
      default: break;
    }
    return std::clamp(value, -kLimit, kLimit);
  }

  // The C format text for one number: our flags, width and precision, our conversion.
  std::string cSpec(const Spec& spec, const char* lengthAndConversion, bool withPrecision = true) const {
    // The caller's format never reaches snprintf; only this rebuilt one does. Left-align, width 8,
    // precision 3 and "lld" give "%-8.3lld".
    std::string s = "%";
    if (spec.leftAlign) s += '-';
    if (spec.plus) s += '+';
    if (spec.space) s += ' ';
    if (spec.alternate) s += '#';
    if (spec.zeroPad) s += '0';
    if (spec.width >= 0) s += std::to_string(spec.width);
    if (withPrecision && spec.precision >= 0) {
      s += '.';
      s += std::to_string(spec.precision);
    }
    s += lengthAndConversion;
    return s;
  }

  // T must be exactly the type that cFormat names, as snprintf can't check it; hence the casts to
  // long long at the call sites.
  template <class T>
  void printC(const std::string& cFormat, T value) {
    char buffer[128];
    const int n = std::snprintf(buffer, sizeof buffer, cFormat.c_str(), value);
    if (n < 0) return;
    // n leaves out the terminator, so 127 characters fit the buffer and 128 would already have
    // been cut.
    if (static_cast<std::size_t>(n) < sizeof buffer) {
      out_.append(buffer, static_cast<std::size_t>(n));
      return;
    }
    const auto start = out_.size();
    // The second call writes straight into the output. The extra byte holds snprintf's terminator
    // and is trimmed off below.
    out_.resize(start + static_cast<std::size_t>(n) + 1);
    std::snprintf(out_.data() + start, static_cast<std::size_t>(n) + 1, cFormat.c_str(), value);
    out_.resize(start + static_cast<std::size_t>(n));
  }

  static bool isPlain(const Spec& spec) {
    return !spec.leftAlign && !spec.plus && !spec.space && !spec.alternate && !spec.zeroPad && spec.width < 0 &&
           spec.precision < 0;
  }

  template <class T>
  void appendDecimal(T value) {
    // The longest 64-bit decimal takes 20 characters, sign included, so the conversion can't run
    // out of room.
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, end);
  }

  void printSigned(const Spec& spec, std::int64_t value) {
    const char conversion = spec.conversion;
    if (conversion == 'd' || conversion == 'i') {
      // Most log lines hold bare "%d"/"%ld": no need for snprintf's spec parsing there.
      if (isPlain(spec)) return appendDecimal(value);
      printC(cSpec(spec, "lld"), static_cast<long long>(value));
      return;
    }
    // Reached for u, o, x and X. A negative value arriving here from a double or a Value shows all
    // 64 bits: "%x" of -1.0 prints ffffffffffffffff.
    printUnsigned(spec, static_cast<std::uint64_t>(value));
  }

  void printUnsigned(const Spec& spec, std::uint64_t value) {
    switch (spec.conversion) {
      case 'o': printC(cSpec(spec, "llo"), static_cast<unsigned long long>(value)); return;
      case 'x': printC(cSpec(spec, "llx"), static_cast<unsigned long long>(value)); return;
      case 'X': printC(cSpec(spec, "llX"), static_cast<unsigned long long>(value)); return;
      // Also serves d and i when the argument is unsigned, so the largest uint64 prints as
      // 18446744073709551615 and not as -1.
      default:
        if (isPlain(spec)) return appendDecimal(value);
        printC(cSpec(spec, "llu"), static_cast<unsigned long long>(value));
        return;
    }
  }

  // A negative value shown unsigned is shown in its own width, as C does for the
  // modifier that matches the type.
  static std::uint64_t twosComplement(std::int64_t value, std::uint8_t bits) {
    const auto u = static_cast<std::uint64_t>(value);
    // For a 32-bit -1 the mask leaves ffffffff. 64 bits is handled apart because shifting by the
    // full width is undefined.
    return bits >= 64 ? u : u & ((std::uint64_t{1} << bits) - 1);
  }

  void integer(const Spec& spec, const FormatArg* arg) {
    if (arg == nullptr) return;
    const bool isSigned = spec.conversion == 'd' || spec.conversion == 'i';
    switch (arg->kind) {
      case FormatArg::Kind::Int:
      case FormatArg::Kind::Char:
        if (isSigned || arg->i >= 0)
          printSigned(spec, arg->i);
        else
          printUnsigned(spec, twosComplement(arg->i, arg->kind == FormatArg::Kind::Char ? 8 : arg->bits));
        return;
      case FormatArg::Kind::UInt: printUnsigned(spec, arg->u); return;
      case FormatArg::Kind::Double: integerFromDouble(spec, arg->d); return;
      case FormatArg::Kind::Null: printSigned(spec, 0); return;
      case FormatArg::Kind::Pointer: printUnsigned(spec, reinterpret_cast<std::uintptr_t>(arg->pointer)); return;
      case FormatArg::Kind::ValueRef: {
        const auto& value = *static_cast<const Value*>(arg->pointer);
        // The stored type is tried before the conversions: a uint64 prints unsigned and a double
        // takes the range check in integerFromDouble(). A Value with no integer reading falls back
        // to its text.
        if (const auto* u = value.getIf<std::uint64_t>()) return printUnsigned(spec, *u);
        if (value.isDouble()) return integerFromDouble(spec, *value.getIf<double>());
        if (auto i = value.asInt64()) return printSigned(spec, *i);
        if (auto u = value.asUInt64()) return printUnsigned(spec, *u);
        return object(spec, arg);
      }
      default: object(spec, arg); return;
    }
  }

  void integerFromDouble(const Spec& spec, double d) {
    // The bounds lie just inside the int64 range (about 9.22e18), so the cast is defined. It drops
    // the fraction: 2.9 prints 2.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return printSigned(spec, static_cast<std::int64_t>(d));
    // Too large for int64, or not finite: print it as a double without decimals, so 1e19 gives
    // 10000000000000000000. This is decimal even under "%x".
    Spec whole = spec;
    whole.precision = 0;
    printC(cSpec(whole, "f"), d);
  }

  void floating(const Spec& spec, const FormatArg* arg) {
    if (arg == nullptr) return;
    const char conversion[2] = {spec.conversion, '\0'};
    std::optional<double> d;
    switch (arg->kind) {
      case FormatArg::Kind::Int:
      case FormatArg::Kind::Char: d = static_cast<double>(arg->i); break;
      case FormatArg::Kind::UInt: d = static_cast<double>(arg->u); break;
      case FormatArg::Kind::Double: d = arg->d; break;
      case FormatArg::Kind::Null: d = 0.0; break;
      case FormatArg::Kind::ValueRef: d = static_cast<const Value*>(arg->pointer)->asDouble(); break;
      default: break;
    }
    // Text and other kinds without a number are shown as text, where the precision cuts bytes:
    // "%.2f" of "abc" prints "ab".
    if (!d) return object(spec, arg);
    printC(cSpec(spec, conversion), *d);
  }

  void character(const Spec& spec, const FormatArg* arg) {
    if (arg == nullptr) return;
    std::int64_t code = 0;
    switch (arg->kind) {
      case FormatArg::Kind::Char: {
        // A char is a byte already (perhaps one of a UTF-8 sequence): keep it as it is.
        const char c = static_cast<char>(arg->i);
        return pad(spec, std::string_view(&c, 1));
      }
      case FormatArg::Kind::Int: code = arg->i; break;
      case FormatArg::Kind::UInt:
        // Anything above the last code point becomes one past it, which appendCodePoint() replaces
        // with U+FFFD.
        code = static_cast<std::int64_t>(std::min<std::uint64_t>(arg->u, 0x10FFFF + 1));
        break;
      default: return object(spec, arg);
    }
    std::string encoded;
    appendCodePoint(encoded, code);
    pad(spec, encoded);
  }

  static void appendCodePoint(std::string& out, std::int64_t code) {
    // Surrogates (D800 to DFFF) are not characters on their own and have no valid UTF-8 form.
    if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out += "\xEF\xBF\xBD";  // U+FFFD: no such character
      return;
    }
    appendUtf8(out, static_cast<char32_t>(code));
  }

  // The fallback for the other handlers when a kind doesn't suit the conversion. It ends in text()
  // or pointer(), neither of which calls back, so the fallbacks can't loop.
  void object(const Spec& spec, const FormatArg* arg) {
    if (arg == nullptr) return;
    switch (arg->kind) {
      case FormatArg::Kind::Text: return text(spec, arg->text);
      case FormatArg::Kind::CText:
        return text(spec, arg->pointer != nullptr ? std::string_view(static_cast<const char*>(arg->pointer))
                                                  : std::string_view("(null)"));
      case FormatArg::Kind::Null: return text(spec, "(null)");
      case FormatArg::Kind::Char: {
        const char c = static_cast<char>(arg->i);
        return text(spec, std::string_view(&c, 1));
      }
      case FormatArg::Kind::ValueRef: {
        const auto& value = *static_cast<const Value*>(arg->pointer);
        // A string Value prints its bare contents rather than going through the description.
        if (const auto* s = value.getIf<std::string>()) return text(spec, *s);
        std::string described;
        value.appendDescription(described);
        return text(spec, described);
      }
      case FormatArg::Kind::Object: {
        std::string described;
        arg->describe(arg->pointer, described);
        return text(spec, described);
      }
      case FormatArg::Kind::Pointer: return pointer(spec, arg);
      case FormatArg::Kind::Int: {
        char buffer[24];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, arg->i);
        return text(spec, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
      }
      case FormatArg::Kind::UInt: {
        char buffer[24];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, arg->u);
        return text(spec, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
      }
      case FormatArg::Kind::Double: {
        std::string described;
        appendShortestDoubleText(described, arg->d);
        return text(spec, described);
      }
    }
  }

  // "%s" and "%@": precision cuts the text to that many bytes, width pads with spaces.
  void text(const Spec& spec, std::string_view s) {
    if (spec.precision >= 0 && s.size() > static_cast<std::size_t>(spec.precision)) {
      s = s.substr(0, static_cast<std::size_t>(spec.precision));
    }
    pad(spec, s);
  }

  // Width counts bytes and never cuts: "abc" in width 5 gets two spaces, in width 2 none. The zero
  // flag has no effect here.
  void pad(const Spec& spec, std::string_view s) {
    const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    const std::size_t fill = width > s.size() ? width - s.size() : 0;
    if (!spec.leftAlign) out_.append(fill, ' ');
    out_.append(s);
    if (spec.leftAlign) out_.append(fill, ' ');
  }

  void pointer(const Spec& spec, const FormatArg* arg) {
    if (arg == nullptr) return;
    std::uintptr_t address = 0;
    switch (arg->kind) {
      case FormatArg::Kind::Pointer:
      case FormatArg::Kind::CText:
      case FormatArg::Kind::ValueRef:
      case FormatArg::Kind::Object: address = reinterpret_cast<std::uintptr_t>(arg->pointer); break;
      case FormatArg::Kind::Int: address = static_cast<std::uintptr_t>(arg->i); break;
      case FormatArg::Kind::UInt: address = static_cast<std::uintptr_t>(arg->u); break;
      case FormatArg::Kind::Text: address = reinterpret_cast<std::uintptr_t>(arg->text.data()); break;
      // Other kinds, Null among them, keep address 0 and print "0x0".
      default: break;
    }
    // The platform prints a null pointer as "0x0", not glibc's "(nil)".
    char buffer[24];
    // The prefix and at most 16 hex digits fit the 24 bytes.
    buffer[0] = '0';
    buffer[1] = 'x';
    const auto [end, ec] = std::to_chars(buffer + 2, buffer + sizeof buffer, address, 16);
    pad(spec, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
  }

  std::string& out_;
  const FormatArg* args_;
  std::size_t count_;
  std::size_t index_ = 0;
};

}  // namespace

// Appends after what the string already holds; a null format leaves it untouched.
void appendFormatArgs(std::string& out, const char* format, const FormatArg* args, std::size_t count) {
  if (format == nullptr) return;
  Formatter(out, args, count).run(format);
}

std::string printableExcerpt(std::string_view text, std::size_t limit) {
  std::string out;
  // Each input byte gives exactly one output byte, so comparing the sizes afterwards tells whether
  // the text was cut. The dots come on top of the limit: "abcdef" with limit 4 gives "abcd...".
  for (std::size_t i = 0; i < text.size() && out.size() < limit; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    out.push_back(byte < 0x20 || byte >= 0x7f ? '?' : static_cast<char>(byte));
  }
  if (out.size() < text.size()) out += "...";
  return out;
}

std::string formatArgs(const char* format, const FormatArg* args, std::size_t count) {
  std::string out;
  if (format == nullptr) return out;
  // The 16 bytes per argument are only a guess that saves reallocations; the string still grows if
  // needed.
  out.reserve(std::strlen(format) + 16 * count);
  Formatter(out, args, count).run(format);
  return out;
}

}  // namespace trakelle
