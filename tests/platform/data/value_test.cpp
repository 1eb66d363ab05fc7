/*
 * Pins down how Value behaves: which kind a C++ argument becomes, how the typed readers convert
 * it, how it prints, compares and is searched, and what isEmptyValue and isValidUtf8 accept. The
 * larger tests are tables, where a row pairs a Value with its expected results and one loop checks
 * the rows. description() is tested here and also labels failing rows in other tests, so a fault
 * in it can blur their messages too. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/data/Value.h"

namespace trakelle {
namespace {

// The C++ integer types get a row each because overload resolution treats them separately, even
// where two have the same width. A null const char* must become Null, since building a std::string
// from a null pointer is undefined.
TEST(ValueTest, ConstructionPicksTheKindFromTheCppType) {
  struct Case {
    Value value;
    Value::Type type;
  };
  const std::string text = "s";
  const Case cases[] = {
      {Value(), Value::Type::Null},
      {Value(nullptr), Value::Type::Null},
      {Value(static_cast<const char*>(nullptr)), Value::Type::Null},
      {Value(true), Value::Type::Bool},
      {Value(1), Value::Type::Int64},
      {Value(1L), Value::Type::Int64},
      {Value(1LL), Value::Type::Int64},
      {Value(static_cast<short>(1)), Value::Type::Int64},
      {Value(1u), Value::Type::UInt64},
      {Value(1UL), Value::Type::UInt64},
      {Value(1ULL), Value::Type::UInt64},
      {Value(std::size_t{1}), Value::Type::UInt64},
      {Value(1.5f), Value::Type::Double},
      {Value(1.5), Value::Type::Double},
      {Value("literal"), Value::Type::String},
      {Value(text), Value::Type::String},
      {Value(std::string_view("view")), Value::Type::String},
      {Value(Value::Data{1, 2}), Value::Type::Data},
      {Value::date(0), Value::Type::Date},
      {Value(Value::Array{1, "a"}), Value::Type::Array},
      {Value(Value::Dictionary{{"k", 1}}), Value::Type::Dictionary},
  };
  // The streamed description is evaluated only when the check fails.
  for (const auto& c : cases) EXPECT_EQ(c.value.type(), c.type) << c.value.description();
}

TEST(ValueTest, TypedReadersBridgeBetweenNumbersAndText) {
  constexpr auto kNone = std::nullopt;
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Value value;
    // An empty optional demands a refusal and is distinct from zero: Value(false) must read as 0,
    // Value("") as nothing.
    std::optional<std::int64_t> asInt64;
    std::optional<std::uint64_t> asUInt64;
    // Compared exactly, so the largest integers expect their nearest double: 18446744073709551615
    // becomes 2^64 and 9223372036854775807 becomes 2^63.
    std::optional<double> asDouble;
    std::optional<bool> asBool;
    std::optional<std::string> asString;
  };
  const Case cases[] = {
      {Value(42), 42, 42u, 42.0, true, "42"},
      {Value(-7), -7, kNone, -7.0, true, "-7"},
      {Value(0), 0, 0u, 0.0, false, "0"},
      {Value(std::numeric_limits<std::uint64_t>::max()), kNone, std::numeric_limits<std::uint64_t>::max(),
       18446744073709551615.0, true, "18446744073709551615"},
      {Value(static_cast<std::uint64_t>(i64max)), i64max, static_cast<std::uint64_t>(i64max), 9223372036854775807.0,
       true, "9223372036854775807"},
      {Value(3.9), 3, 3u, 3.9, true, "3.9"},
      {Value(-3.9), -3, kNone, -3.9, true, "-3.9"},
      {Value(0.4), 0, 0u, 0.4, true, "0.4"},
      {Value(3.0), 3, 3u, 3.0, true, "3"},
      {Value(1e300), kNone, kNone, 1e300, true, "1e+300"},
      {Value(true), 1, 1u, 1.0, true, "1"},
      {Value(false), 0, 0u, 0.0, false, "0"},
      {Value("123"), 123, 123u, 123.0, true, "123"},
      {Value(" -5 "), -5, kNone, -5.0, true, " -5 "},
      {Value("+8"), 8, 8u, 8.0, true, "+8"},
      {Value("2.75"), 2, 2u, 2.75, true, "2.75"},
      {Value("18446744073709551615"), kNone, std::numeric_limits<std::uint64_t>::max(), 18446744073709551615.0, true,
       "18446744073709551615"},
      {Value("12abc"), kNone, kNone, kNone, kNone, "12abc"},
      {Value(""), kNone, kNone, kNone, kNone, ""},
      {Value("YES"), kNone, kNone, kNone, true, "YES"},
      {Value("false"), kNone, kNone, kNone, false, "false"},
      {Value(), kNone, kNone, kNone, kNone, kNone},
      {Value::date(5), kNone, kNone, kNone, kNone, kNone},
      {Value(Value::Array{}), kNone, kNone, kNone, kNone, kNone},
  };
  for (const auto& c : cases) {
    // Attaches the row to a failure of any of the five checks below, which otherwise would not say
    // which value was read.
    SCOPED_TRACE(c.value.description());
    EXPECT_EQ(c.value.asInt64(), c.asInt64);
    EXPECT_EQ(c.value.asUInt64(), c.asUInt64);
    EXPECT_EQ(c.value.asDouble(), c.asDouble);
    EXPECT_EQ(c.value.asBool(), c.asBool);
    EXPECT_EQ(c.value.asString(), c.asString);
  }
}

// A lone value and the same value inside a collection print differently: true is "1" alone but
// true in an array, and Null is "<null>" alone but null there. Dictionary keys come out sorted, so
// "a" precedes "b" although "b" is listed first. Doubles keep the digits needed to read back the
// same number, and a date drops its fraction of a second.
TEST(ValueTest, DescriptionIsWhatPercentAtShows) {
  const struct {
    Value value;
    std::string text;
  } cases[] = {
      {Value("plain text"), "plain text"},
      {Value(-12), "-12"},
      {Value(12u), "12"},
      {Value(0.4), "0.4"},
      {Value(3.0), "3"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1700000000.0), "1700000000"},
      {Value(1700000000.123456), "1700000000.123456"},
      {Value(-0.5), "-0.5"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1e20), "1e+20"},
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(), "<null>"},
      {Value::date(0), "1970-01-01 00:00:00 +0000"},
      {Value::date(978307200.5), "2001-01-01 00:00:00 +0000"},
      {Value(Value::Data{0x00, 0x01, 0xFF}), "{length = 3, bytes = 0x0001ff}"},
      {Value(Value::Array{1, "a", Value(), true}), R"([1,"a",null,true])"},
      {Value(Value::Dictionary{{"b", 2}, {"a", Value::Dictionary{{"x", "y/z"}}}}), R"({"a":{"x":"y/z"},"b":2})"},
      {Value(Value::Dictionary{{"when", Value::date(0)}}), R"({"when":"1970-01-01 00:00:00 +0000"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.text);
}

TEST(ValueTest, DescriptionNeverFailsOnBytesThatAreNotUtf8) {
  // The string sits in an array so that it goes through the JSON-like form. The byte 0xFF occurs
  // nowhere in UTF-8 and is replaced by U+FFFD, which is EF BF BD.
  const Value value(Value::Array{std::string("a\xFF")});
  EXPECT_EQ(value.description(), "[\"a\xEF\xBF\xBD\"]");
}

TEST(ValueTest, LongDataIsElidedInItsDescription) {
  // Different first and last bytes prove that both ends survive the cut, while the printed length
  // stays the full 100.
  Value::Data data(100, 0xAB);
  data.front() = 0x01;
  data.back() = 0x02;
  EXPECT_EQ(Value(data).description(), "{length = 100, bytes = 0x01ababababababab ... ababababababab02}");
}

TEST(ValueTest, NumbersCompareByValueAcrossKindsButNotWithBooleans) {
  EXPECT_EQ(Value(1), Value(1u));
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(2u), Value(2.0));
  // Both hold the same 64 bits, so casting one side to the other's type before comparing would
  // wrongly make them equal.
  EXPECT_NE(Value(-1), Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  // Equality recurses into collections with the same cross-kind rule, so 1 matches 1u and 2
  // matches 2.0 at depth.
  EXPECT_EQ(Value(Value::Dictionary{{"a", Value::Array{1, 2}}}),
            Value(Value::Dictionary{{"a", Value::Array{1u, 2.0}}}));
  EXPECT_NE(Value(Value::Dictionary{{"a", 1}}), Value(Value::Dictionary{{"b", 1}}));
  EXPECT_EQ(Value::date(3), Value::date(3));
  EXPECT_NE(Value::date(3), Value(3));
}

TEST(ValueTest, FindAndAtReachIntoCollectionsOnly) {
  // Not const, because the test later assigns through the pointer that find() returns.
  Value dictionary(Value::Dictionary{{"k", "v"}});
  ASSERT_NE(dictionary.find("k"), nullptr);
  EXPECT_EQ(*dictionary.find("k"), Value("v"));
  EXPECT_EQ(dictionary.find("missing"), nullptr);
  EXPECT_EQ(Value("k").find("k"), nullptr);

  *dictionary.find("k") = 5;
  // The assignment reached the stored entry and changed its kind from String to Int64.
  EXPECT_EQ(dictionary.find("k")->asInt64(), 5);

  const Value array(Value::Array{"x"});
  ASSERT_NE(array.at(0), nullptr);
  EXPECT_EQ(*array.at(0), Value("x"));
  EXPECT_EQ(array.at(1), nullptr);
  // The dictionary has one entry, yet position 0 yields null: at() does not index dictionaries.
  EXPECT_EQ(dictionary.at(0), nullptr);
}

TEST(ValueTest, EmptyValueIsNothingNullEmptyStringOrEmptyCollection) {
  EXPECT_TRUE(isEmptyValue(std::nullopt));
  EXPECT_TRUE(isEmptyValue(Value()));
  EXPECT_TRUE(isEmptyValue(Value("")));
  EXPECT_TRUE(isEmptyValue(Value(Value::Array{})));
  EXPECT_TRUE(isEmptyValue(Value(Value::Dictionary{})));

  // Only absence of content counts: a space is not trimmed, zero and false are real values, and an
  // array holding one null has an element.
  EXPECT_FALSE(isEmptyValue(Value(" ")));
  EXPECT_FALSE(isEmptyValue(Value(0)));
  EXPECT_FALSE(isEmptyValue(Value(false)));
  EXPECT_FALSE(isEmptyValue(Value(Value::Array{Value()})));
  EXPECT_FALSE(isEmptyValue(Value::date(0)));
}

TEST(ValueTest, Utf8ValidationRejectsMalformedSequences) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("ascii"));
  EXPECT_TRUE(isValidUtf8("\xC3\xA9\xE2\x81\xA3\xF0\x9F\x98\x80"));  // é, U+2063, an emoji
  EXPECT_FALSE(isValidUtf8("\xFF"));
  EXPECT_FALSE(isValidUtf8("\xC3"));              // truncated
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong "/"
  // These bytes decode to U+D800, the first surrogate.
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
  // These bytes decode to U+110000, one past the last code point.
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace trakelle
