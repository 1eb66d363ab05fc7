/*
 * Packs values into one string and takes them out again, checking that each comes back with its
 * kind and exact content. PackedValue's append functions add to the end of a string, and its take
 * functions read from the front of a string_view and move it forward, so items must be taken in
 * the order they were appended.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/data/PackedValue.h"

namespace trakelle {
namespace {

// Value's == lets numbers of different kinds meet; the packed form must keep the kind too.
void expectSameTree(const Value& a, const Value& b) {
  // Equal types are asserted first because the code below dereferences b's getIf for whatever kind
  // a turned out to hold.
  ASSERT_EQ(a.type(), b.type());
  if (const auto* dictionary = a.getIf<Value::Dictionary>()) {
    const auto& other = *b.getIf<Value::Dictionary>();
    ASSERT_EQ(dictionary->size(), other.size());
    // The sizes are known to be equal here, so j needs no end check of its own.
    for (auto i = dictionary->begin(), j = other.begin(); i != dictionary->end(); ++i, ++j) {
      EXPECT_EQ(i->first, j->first);
      expectSameTree(i->second, j->second);
    }
  } else if (const auto* array = a.getIf<Value::Array>()) {
    const auto& other = *b.getIf<Value::Array>();
    ASSERT_EQ(array->size(), other.size());
    for (std::size_t i = 0; i < array->size(); ++i) expectSameTree((*array)[i], other[i]);
  } else if (const auto* number = a.getIf<double>()) {
    // Bit for bit: -0.0 and NaN too.
    EXPECT_EQ(std::signbit(*number), std::signbit(*b.getIf<double>()));
    // NaN is not equal even to itself, so it needs a test of its own.
    if (std::isnan(*number)) {
      EXPECT_TRUE(std::isnan(*b.getIf<double>()));
    } else {
      EXPECT_EQ(*number, *b.getIf<double>());
    }
  } else {
    EXPECT_EQ(a, b);
  }
}

TEST(PackedValueTest, EveryKindComesBackAsItWent) {
  const std::string longText(300, 'x');  // a length past one byte of the size
  const Value tree(Value::Dictionary{
      {"null", Value()},
      {"false", false},
      {"true", true},
      {"int", std::numeric_limits<std::int64_t>::min()},
      {"uint", std::numeric_limits<std::uint64_t>::max()},
      {"double", -0.0},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"text", "h\xc3\xa9llo"},
      {"with nul", std::string("a\0b", 3)},
      {"long", longText},
      {"data", Value::data(std::string("\x00\xff", 2))},
      {"date", Value::date(1.5e9)},
      {"", Value::Array{1, Value::Array{}, Value::Dictionary{}, Value::Dictionary{{"k", 2u}}}},
  });
  std::string packed;
  PackedValue::appendText("level_done", packed);
  PackedValue::append(tree, packed);
  // A second value directly behind the tree: if take read a byte too many or too few from the
  // tree, this one would come out wrong.
  PackedValue::append(Value(7), packed);

  // The view points into packed, which has to stay alive and unchanged while items are taken.
  std::string_view in = packed;
  EXPECT_EQ(PackedValue::takeText(in), "level_done");
  expectSameTree(PackedValue::take(in), tree);
  expectSameTree(PackedValue::take(in), Value(7));
  EXPECT_TRUE(in.empty());
}

}  // namespace
}  // namespace trakelle
