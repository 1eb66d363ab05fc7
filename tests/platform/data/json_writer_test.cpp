// The writer walks the Value tree itself and hands only keys, strings and numbers to
// nlohmann-json; its text must stay byte for byte what nlohmann writes for the same document.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "platform/data/Json.h"

namespace trakelle {
namespace {

using namespace std::string_literals;

// The document nlohmann would be given for the tree (only for trees JSON can carry).
nlohmann::json reference(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return *value.getIf<bool>();
    case Value::Type::Int64: return *value.getIf<std::int64_t>();
    case Value::Type::UInt64: return *value.getIf<std::uint64_t>();
    case Value::Type::Double: return *value.getIf<double>();
    case Value::Type::String: return *value.getIf<std::string>();
    case Value::Type::Array: {
      auto out = nlohmann::json::array();
      for (const auto& element : *value.getIf<Value::Array>()) out.push_back(reference(element));
      return out;
    }
    case Value::Type::Dictionary: {
      auto out = nlohmann::json::object();
      for (const auto& [key, element] : *value.getIf<Value::Dictionary>()) out[key] = reference(element);
      return out;
    }
    case Value::Type::Data:
    case Value::Type::Date: break;
  }
  ADD_FAILURE() << "no JSON for " << value;
  return nullptr;
}

void expectSameTextAsNlohmann(const Value& value) {
  const bool fragment = !value.isArray() && !value.isDictionary();
  const auto compact = toJson(value, {.fragmentsAllowed = fragment});
  ASSERT_TRUE(compact) << compact.error()->message;
  EXPECT_EQ(*compact.text(), reference(value).dump());

  const auto pretty = toJson(value, {.pretty = true, .fragmentsAllowed = fragment});
  ASSERT_TRUE(pretty) << pretty.error()->message;
  EXPECT_EQ(*pretty.text(), reference(value).dump(2));
}

TEST(JsonWriterTest, TextMatchesNlohmannForEveryKindOfValue) {
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"empty dictionary", Value(Value::Dictionary{})},
      {"empty array", Value(Value::Array{})},
      {"empty containers inside",
       Value(
           Value::Dictionary{{"a", Value::Array{}}, {"d", Value::Dictionary{}}, {"n", Value::Array{Value::Array{}}}})},
      {"literals", Value(Value::Array{true, false, nullptr})},
      {"integers",
       Value(Value::Array{0, -1, 42, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                          std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()})},
      {"doubles", Value(Value::Array{0.0, -0.0, 1.0, -3.0, 0.1, 0.25, 1.0 / 3, 123456789.125, 1e16, 1e21, 1e300,
                                     -1e-300, 5e-324, DBL_MIN, DBL_MAX, 1717171717.123456})},
      {"escapes",
       Value(Value::Array{"", "quote \" backslash \\ solidus /", "\b\f\n\r\t", "\x01\x1f\x7f", "nul \0 inside"s})},
      {"unicode", Value(Value::Array{"héllo", "日本語", "emoji 😀 four bytes", "separator \u2063 here",
                                     "combining e\u0301", "\u00a0\u2028\u2029"})},
      {"keys that need escaping or sort by bytes",
       Value(Value::Dictionary{{"", 1}, {"a\"b", 2}, {"line\nbreak", 3}, {"Z", 4}, {"a", 5}, {"é", 6}, {"\x01", 7}})},
      {"nested",
       Value(Value::Dictionary{
           {"deviceData", Value::Dictionary{{"dim", Value::Dictionary{{"x_px", 1179.0}, {"y_px", 2556.0}}}}},
           {"meta", Value::Dictionary{{"net", Value::Array{104, 0, Value::Array{Value::Dictionary{{"k", "v"}}}}}}},
           {"list", Value::Array{1, "two", nullptr, 3.5, Value::Dictionary{}, false}},
       })},
      {"fragment string", Value("a/b \"c\"")},
      {"fragment number", Value(-0.5)},
      {"fragment null", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameTextAsNlohmann(c.value);
  }
}

// Each thread remembers what it wrote for the keys it has seen, up to a bound; past the
// bound, and for keys too long to keep, keys are written afresh each time. On a thread of
// its own, so that the other cases here still write through a cache with room.
TEST(JsonWriterTest, KeysPastTheRememberedOnesAreWrittenTheSame) {
  std::thread([] {
    Value::Dictionary dictionary;
    for (int i = 0; i < 1000; ++i) dictionary.emplace("key_" + std::to_string(i), i);
    dictionary.emplace(std::string(100, 'k') + "\t", "long key");
    const Value tree(Value::Array{dictionary, dictionary});
    expectSameTextAsNlohmann(tree);
    expectSameTextAsNlohmann(tree);
  }).join();
}

// Random trees reach shapes nobody writes down: containers in every position, at every
// depth, in both layouts.
Value randomTree(std::mt19937& random, int depth) {
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static const std::string kTexts[] = {"", "a", "x y", "\"", "\\", "\n", "é", "😀", "\u2063", "tk_restricted", "\x1f"};
  const int kinds = depth > 0 ? 9 : 7;
  switch (pick(kinds)) {
    case 0: return Value();
    case 1: return Value(pick(2) == 0);
    case 2: return Value(static_cast<std::int64_t>(random()) - (std::int64_t{1} << 31));
    case 3: return Value(std::numeric_limits<std::uint64_t>::max() - pick(1000));
    case 4: return Value(static_cast<double>(static_cast<std::int32_t>(random())) / (1 + pick(1000)));
    case 5:
    case 6: return Value(kTexts[pick(static_cast<int>(std::size(kTexts)))]);
    case 7: {
      Value::Array array;
      for (int i = pick(4); i > 0; --i) array.push_back(randomTree(random, depth - 1));
      return Value(std::move(array));
    }
    default: {
      Value::Dictionary dictionary;
      for (int i = pick(5); i > 0; --i) {
        dictionary.insert_or_assign(kTexts[pick(static_cast<int>(std::size(kTexts)))] + std::to_string(pick(3)),
                                    randomTree(random, depth - 1));
      }
      return Value(std::move(dictionary));
    }
  }
}

TEST(JsonWriterTest, RandomTreesMatchNlohmann) {
  std::mt19937 random(20240601);
  for (int i = 0; i < 300; ++i) {
    const Value tree = randomTree(random, 5);
    SCOPED_TRACE(tree.description());
    expectSameTextAsNlohmann(tree);
  }
}

// Checking happens during the one walk: the first value in key order that JSON cannot carry
// is named, and no half-written text comes back.
TEST(JsonWriterTest, WritingStopsAtTheFirstValueJsonCannotCarry) {
  const Value tree(Value::Dictionary{
      {"a", Value::Array{1, "fine"}},
      {"b", Value::Dictionary{{"when", Value::date(0)}}},
      {"c", Value::data("\x01")},
  });
  const auto result = toJson(tree);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->message, "Invalid type in JSON write (date)");
  EXPECT_TRUE(result.error()->invalidTree);
  EXPECT_EQ(result.text(), nullptr);
}

}  // namespace
}  // namespace trakelle
