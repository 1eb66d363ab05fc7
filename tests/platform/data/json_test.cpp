/*
 * Runs toJson, parseJson and isValidJSONObject over small Value trees and texts, checking exact
 * output, number kinds and refusals. Failure comes back as an error value and not an exception, so
 * a test asserts the result before it dereferences text() or value(). The cases share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/data/Json.h"

namespace trakelle {
namespace {

// Keys stand out of alphabetical order here, so sorted output cannot simply echo this list.
Value sampleTree() {
  return Value(Value::Dictionary{
      {"string", "héllo \"quoted\" / \u2063"},
      {"int", -42},
      {"big", std::numeric_limits<std::uint64_t>::max()},
      {"double", 0.25},
      {"bool", true},
      {"null", Value()},
      {"nested", Value::Array{1, Value::Dictionary{{"x", Value::Array{}}}, Value::Dictionary{}}},
  });
}

TEST(JsonTest, RoundTripKeepsTheTreeAndSortsKeys) {
  const Value tree = sampleTree();
  const auto text = toJson(tree);
  ASSERT_TRUE(text) << text.error()->message;
  EXPECT_EQ(*text.text(), R"({"big":18446744073709551615,"bool":true,"double":0.25,"int":-42,)"
                          R"("nested":[1,{"x":[]},{}],"null":null,"string":"héllo \"quoted\" / )"
                          "\u2063\"}");

  const auto parsed = parseJson(*text.text());
  ASSERT_TRUE(parsed) << parsed.error()->message;
  EXPECT_EQ(*parsed.value(), tree);
  EXPECT_TRUE(parsed.value()->find("int")->isInt64());
  EXPECT_TRUE(parsed.value()->find("big")->isUInt64());
  EXPECT_TRUE(parsed.value()->find("double")->isDouble());

  const auto pretty = toJson(tree, {.pretty = true});
  ASSERT_TRUE(pretty);
  EXPECT_NE(pretty.text()->find("\n  \"big\""), std::string::npos);
  EXPECT_EQ(*parseJson(*pretty.text()).value(), tree);
}

// Spelling and range pick the kind: 9223372036854775807 is 2^63 - 1 and stays signed, one more
// becomes unsigned, and a fraction or exponent gives a double even for whole values such as 1e2.
TEST(JsonTest, NonNegativeIntegersParseAsSignedWhereverTheyFit) {
  const auto parsed = parseJson("[0, 9223372036854775807, 9223372036854775808, -9223372036854775808, 1.0, 1e2]");
  ASSERT_TRUE(parsed);
  const auto& array = *parsed.value()->getIf<Value::Array>();
  EXPECT_TRUE(array[0].isInt64());
  EXPECT_TRUE(array[1].isInt64());
  EXPECT_TRUE(array[2].isUInt64());
  EXPECT_TRUE(array[3].isInt64());
  EXPECT_TRUE(array[4].isDouble());
  EXPECT_TRUE(array[5].isDouble());
}

TEST(JsonTest, TreesThatAreNotJsonAreRefusedWithAnErrorValue) {
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
  const std::string invalidUtf8 = "bad \xC3\x28";
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"date", Value(Value::Dictionary{{"d", Value::date(0)}})},
      {"data", Value(Value::Array{Value(Value::Data{1})})},
      {"nan", Value(Value::Array{std::nan("")})},
      {"infinity", Value(Value::Dictionary{{"x", std::numeric_limits<double>::infinity()}})},
      {"invalid utf-8 string", Value(Value::Array{invalidUtf8})},
      {"invalid utf-8 key", Value(Value::Dictionary{{invalidUtf8, 1}})},
      {"top-level string", Value("fragment")},
      {"top-level null", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(isValidJSONObject(c.value));
    const auto result = toJson(c.value);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error()->message.empty());
  }
}

TEST(JsonTest, FragmentsAreWrittenAndReadOnlyWhenAllowed) {
  const auto written = toJson(Value("a/b"), {.fragmentsAllowed = true});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written.text(), R"("a/b")");
  // The option lifts only the top-level rule; a date still has no JSON form.
  EXPECT_FALSE(toJson(Value::date(1), {.fragmentsAllowed = true}));

  EXPECT_FALSE(parseJson("12"));
  const auto read = parseJson("12", true);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read.value(), Value(12));
}

TEST(JsonTest, MalformedTextIsAnErrorValue) {
  for (const char* text :
       {"", "{", "[1,]", "{\"a\":1} trailing", "{'a':1}", "[\"\xFF\"]", "[\"\\ud800\"]", "[1e999]", "nul"}) {
    SCOPED_TRACE(text);
    const auto result = parseJson(text, true);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error()->message.empty());
  }
}

TEST(JsonTest, NestingIsLimitedSoHostileInputCannotExhaustTheStack) {
  const std::string fine = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(parseJson(fine));
  // The brackets balance, so depth is the one reason to refuse this text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto result = parseJson(deep);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error()->message.find("nested"), std::string::npos);
}

TEST(JsonTest, RepeatedKeysKeepTheLastValue) {
  const auto parsed = parseJson(R"({"a":1,"a":2})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed.value()->find("a"), Value(2));
}

}  // namespace
}  // namespace trakelle
