/*
 * Pins down the printf-style formatter by comparing whole output strings. Unlike in C's printf,
 * each argument carries its own type, so the specifier decides how a value is shown and not how
 * its bytes are read; %@ adds descriptions of platform values, containers, optionals and objects.
 * The tests go from ordinary specifiers through descriptions and mismatched types to missing
 * arguments, null pointers and long output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "platform/data/Format.h"

namespace trakelle {
namespace {

// Stands for the types that %@ shows through their description() method, directly or through a
// shared_ptr.
struct Described {
  std::string description() const { return "<Described 7>"; }
};

enum class Code : int { Teapot = 418 };

TEST(FormatTest, SpecifiersWithFlagsWidthAndPrecision) {
  // Halves round to even, so %.0f turns 2.5 into 2 and 3.5 into 4. %c takes a code point and
  // writes UTF-8, so 0x2063 becomes three bytes. With %*d the width is taken from the arguments
  // ahead of the value: 4 then 1 gives three spaces and a 1.
  const struct {
    std::string actual;
    std::string expected;
  } cases[] = {
      {formatString("plain"), "plain"},
      {formatString("%d|%i|%u", 7, -7, 7u), "7|-7|7"},
      {formatString("%02d:%02d", 5, 42), "05:42"},
      {formatString("[%5d][%-5d][%+d][% d]", 42, 42, 42, 42), "[   42][42   ][+42][ 42]"},
      {formatString("%ld %lu %lld %llu %zu %zd %hhd %tu", 1L, 2UL, 3LL, 4ULL, std::size_t{5}, 6L, 7, 8),
       "1 2 3 4 5 6 7 8"},
      {formatString("%x %X %lx %llx %#x %02x", 255, 255, 4096L, 65535ULL, 255, 10), "ff FF 1000 ffff 0xff 0a"},
      {formatString("%o", 8), "10"},
      {formatString("%f|%.3f|%.0f|%0.0f|%.f", 1.5, 3.14159, 2.5, 3.5, 7.9), "1.500000|3.142|2|4|8"},
      {formatString("%8.2f|%-8.2f|", 3.14159, 3.14159), "    3.14|3.14    |"},
      {formatString("%g %g %e", 0.0001, 1e20, 12345.678), "0.0001 1e+20 1.234568e+04"},
      {formatString("%s and %s", "C text", std::string("std text")), "C text and std text"},
      {formatString("[%-10s][%10s][%.3s]", "left", "right", "truncate"), "[left      ][     right][tru]"},
      {formatString("%c%c%c", 'o', 'k', 0x2063), "ok\u2063"},
      {formatString("100%% sure"), "100% sure"},
      {formatString("%*d|%-*d|%.*f", 4, 1, 3, 2, 2, 1.0), "   1|2  |1.00"},
      {formatString("%p %p", static_cast<const void*>(nullptr), reinterpret_cast<const void*>(0x1234)), "0x0 0x1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(FormatTest, PercentAtShowsDescriptions) {
  const Value dictionary(Value::Dictionary{{"a", 1}, {"b", "x"}});
  const std::optional<Value> nothing;
  const std::optional<std::string> someText = "opt";
  const auto shared = std::make_shared<Described>();
  const std::shared_ptr<Described> nobody;
  const Described object;

  EXPECT_EQ(formatString("%@", Value("text")), "text");
  EXPECT_EQ(formatString("%@ %@ %@", Value(12), Value(0.4), Value(3.0)), "12 0.4 3");
  EXPECT_EQ(formatString("%@", dictionary), R"({"a":1,"b":"x"})");
  EXPECT_EQ(formatString("%@", Value::Array{1, 2}), "[1,2]");
  EXPECT_EQ(formatString("%@ %@", Value::Data{0xAB}, Value::Date{0}),
            "{length = 1, bytes = 0xab} 1970-01-01 00:00:00 +0000");
  // Doubles print without an exponent or trailing zeros here: 1700000000.0 would be 1.7e+09 under
  // %g.
  EXPECT_EQ(formatString("%@ %@ %@ %@", 5, 2.5, true, 1700000000.0), "5 2.5 1 1700000000");
  EXPECT_EQ(formatString("%@%@%@", "a", std::string("b"), std::string_view("c")), "abc");
  EXPECT_EQ(formatString("%@|%@", nothing, someText), "(null)|opt");
  EXPECT_EQ(formatString("%@|%@|%@", object, shared, nobody), "<Described 7>|<Described 7>|(null)");
  EXPECT_EQ(formatString("[%-8@]", Value("ab")), "[ab      ]");
  // A Value holding null prints <null>, unlike an empty optional or a null pointer, which print
  // (null).
  EXPECT_EQ(formatString("%@", Value()), "<null>");
}

TEST(FormatTest, ArgumentsAreTakenForTheirOwnTypeNotTheModifier) {
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would print
  // 9007199254740992.
  const std::int64_t big = 9007199254740993LL;
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(formatString("%d", big), "9007199254740993");
  EXPECT_EQ(formatString("%d", huge), "18446744073709551615");
  EXPECT_EQ(formatString("%hhd", 300), "300");
  EXPECT_EQ(formatString("%d", 3.99), "3");
  EXPECT_EQ(formatString("%f", 2), "2.000000");
  EXPECT_EQ(formatString("%s", 42), "42");
  EXPECT_EQ(formatString("%d", Value(7)), "7");
  EXPECT_EQ(formatString("%.2f", Value("1.5")), "1.50");
  EXPECT_EQ(formatString("%d", Code::Teapot), "418");
  EXPECT_EQ(formatString("%d", true), "1");
  // A negative value shown unsigned wraps in its own width, as the matching C modifier would.
  EXPECT_EQ(formatString("%x", -1), "ffffffff");
  EXPECT_EQ(formatString("%lx", std::int64_t{-1}), "ffffffffffffffff");
  // Eight bits wide, so -1 wraps to 255 and not to 4294967295.
  EXPECT_EQ(formatString("%u", static_cast<std::int8_t>(-1)), "255");
}

TEST(FormatTest, MissingExtraAndNullArgumentsAreHarmless) {
  const char* nullText = nullptr;
  // Specifiers with no argument left produce nothing, while the text around them stays.
  EXPECT_EQ(formatString("a=%d b=%@ c=%s.", 1), "a=1 b= c=.");
  EXPECT_EQ(formatString("only %d", 1, 2, "three"), "only 1");
  EXPECT_EQ(formatString("%s|%@", nullText, nullText), "(null)|(null)");
  EXPECT_EQ(formatString("%@", nullptr), "(null)");
  int sink = 5;
  // %n prints nothing and stores nothing through the pointer, so sink keeps its 5.
  EXPECT_EQ(formatString("x%ny", &sink), "xy");
  EXPECT_EQ(sink, 5);
  EXPECT_EQ(formatString("unknown %k and trailing %"), "unknown %k and trailing %");
  EXPECT_EQ(formatString(static_cast<const char*>(nullptr), 1), "");
}

TEST(FormatTest, LongOutputIsNotTruncated) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(formatString("<%s>", long_text), "<" + long_text + ">");
  // 1e300 has 301 digits before the point.
  EXPECT_EQ(formatString("%.0f", 1e300).size(), 301u);
  std::string out = "prefix:";
  // Appends after the text already in out and leaves the prefix alone.
  appendFormat(out, "%d-%@", 1, Value("two"));
  EXPECT_EQ(out, "prefix:1-two");
}

}  // namespace
}  // namespace trakelle
