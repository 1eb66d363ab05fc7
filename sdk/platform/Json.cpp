/*
 * Converts between Value trees and JSON text on top of nlohmann::json, reporting failures as
 * JsonError results. Writing checks the whole tree first, then copies it into an nlohmann document
 * and dumps that. Reading feeds the parser's events to a builder that places each value directly
 * in its final position. Both directions refuse a top level that is neither array nor dictionary
 * unless fragments are allowed.
 */
#include "platform/Json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace trakelle {

namespace {

// Counts containers open at the same time while parsing: 512 nested arrays are accepted, and
// opening one more fails.
constexpr std::size_t kMaxDepth = 512;

using Json = nlohmann::json;

// Why the value cannot be written, or nothing when it can.
std::optional<std::string> writeProblem(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
    case Value::Type::Bool:
    case Value::Type::Int64:
    case Value::Type::UInt64: return std::nullopt;
    case Value::Type::Double:
      // JSON has no NaN or infinity, and nlohmann would write them as null without an error, so
      // they are refused here.
      if (std::isfinite(*value.getIf<double>())) return std::nullopt;
      return "Invalid number value (" + value.description() + ") in JSON write";
    case Value::Type::String:
      if (isValidUtf8(*value.getIf<std::string>())) return std::nullopt;
      return std::string("Invalid UTF-8 string in JSON write");
    case Value::Type::Data: return std::string("Invalid type in JSON write (data)");
    case Value::Type::Date: return std::string("Invalid type in JSON write (date)");
    case Value::Type::Array:
      for (const auto& element : *value.getIf<Value::Array>()) {
        // Stops at the first problem found, so a value with several faults reports just one.
        if (auto problem = writeProblem(element)) return problem;
      }
      return std::nullopt;
    case Value::Type::Dictionary:
      for (const auto& [key, element] : *value.getIf<Value::Dictionary>()) {
        if (!isValidUtf8(key)) return std::string("Invalid UTF-8 key in JSON write");
        if (auto problem = writeProblem(element)) return problem;
      }
      return std::nullopt;
  }
  return std::string("Invalid type in JSON write");
}

// The shape is checked before the contents: with fragments off, a lone string is refused for its
// type even if its bytes are invalid too.
std::optional<std::string> topLevelProblem(const Value& value, bool fragmentsAllowed) {
  if (!fragmentsAllowed && !value.isArray() && !value.isDictionary()) {
    return std::string("Invalid top-level type in JSON write");
  }
  return writeProblem(value);
}

// Only called on trees that passed writeProblem.
Json toNlohmann(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return *value.getIf<bool>();
    case Value::Type::Int64: return *value.getIf<std::int64_t>();
    case Value::Type::UInt64: return *value.getIf<std::uint64_t>();
    case Value::Type::Double: return *value.getIf<double>();
    case Value::Type::String: return *value.getIf<std::string>();
    case Value::Type::Array: {
      auto out = Json::array();
      const auto& array = *value.getIf<Value::Array>();
      // Reserves through the underlying array type, as the json class has no reserve of its own.
      out.get_ref<Json::array_t&>().reserve(array.size());
      for (const auto& element : array) out.push_back(toNlohmann(element));
      return out;
    }
    case Value::Type::Dictionary: {
      auto out = Json::object();
      // emplace would keep the first of two equal keys, but the keys of the source dictionary are
      // already unique.
      for (const auto& [key, element] : *value.getIf<Value::Dictionary>()) out.emplace(key, toNlohmann(element));
      return out;
    }
    case Value::Type::Data:
    // writeProblem refuses both types, so this exists to cover the enum; such a value would turn
    // into null.
    case Value::Type::Date: break;
  }
  return nullptr;
}

// Builds the Value tree straight from the parser's events: no intermediate document,
// and the nesting limit is enforced before the tree grows past it.
class ValueBuilder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(static_cast<std::int64_t>(n))); }
  bool number_unsigned(number_unsigned_t n) override {
    // The parser reports every non-negative integer as unsigned; keep signed wherever it fits.
    if (n <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return put(Value(static_cast<std::int64_t>(n)));
    }
    return put(Value(static_cast<std::uint64_t>(n)));
  }
  bool number_float(number_float_t d, const string_t&) override {
    // Keeps infinities out of the tree, which writeProblem would refuse to write back. Integers
    // too large for 64 bits also arrive here, as floating-point numbers.
    if (!std::isfinite(d)) return fail("Number out of range");
    return put(Value(static_cast<double>(d)));
  }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail("Unexpected binary value"); }
  bool start_object(std::size_t) override { return open(Value(Value::Dictionary{})); }
  bool key(string_t& k) override {
    // Waits here for the value event that follows. In {"a":{"b":1}}, "a" is used up when the inner
    // object opens, before "b" is stored.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Value::Array{})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  // Moves the tree out, so it is meant to be called once, after a successful parse.
  Value takeRoot() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value in the innermost open container, or makes it the root.
  Value* insert(Value value) {
    // Only the outermost value finds the stack empty, since an open root container stays on it
    // until its end event.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value* parent = stack_.back();
    if (auto* array = parent->getIf<Value::Array>()) {
      array->push_back(std::move(value));
      return &array->back();
    }
    auto& dictionary = *parent->getIf<Value::Dictionary>();
    // A repeated key keeps its last value.
    auto [it, inserted] = dictionary.insert_or_assign(std::move(key_), std::move(value));
    // A moved-from string has an unspecified value, so it is cleared explicitly.
    key_.clear();
    return &it->second;
  }
  bool put(Value value) {
    insert(std::move(value));
    return true;
  }
  bool open(Value container) {
    // Checked before inserting, so a refused container is never added to the tree.
    if (stack_.size() >= kMaxDepth) return fail("Too many nested arrays or dictionaries");
    // Ancestors are never touched while a descendant is open, so these pointers hold.
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    // The container was put in its place when it opened, so closing just makes its parent the
    // innermost one again.
    stack_.pop_back();
    return true;
  }
  bool fail(std::string message) {
    // Keeps the first message. Returning false makes the parser stop.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Value root_;
  // Path from the root to the innermost open container. The pointers lead into root_ and own
  // nothing.
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

// Never allows fragments: an array or dictionary that can be written is valid, a bare number is
// not.
bool isValidJSONObject(const Value& value) { return !topLevelProblem(value, false).has_value(); }

JsonTextResult toJson(const Value& value, JsonWriteOptions options) {
  if (auto problem = topLevelProblem(value, options.fragmentsAllowed)) return {JsonError{std::move(*problem)}};
  try {
    // An indent of 2 gives one element per line; -1 gives compact text without line breaks. Keys
    // come out sorted, because nlohmann's default object type is an ordered map.
    return {toNlohmann(value).dump(options.pretty ? 2 : -1)};
  } catch (const std::exception& ex) {
    // Validation should have caught everything nlohmann refuses; this keeps the promise
    // that nothing is thrown even if it did not.
    return {JsonError{ex.what()}};
  }
}

JsonValueResult parseJson(std::string_view text, bool allowFragments) {
  ValueBuilder builder;
  bool parsed = false;
  try {
    // Parsing is strict by default, so anything but whitespace after the value is an error: `{} x`
    // fails as a whole.
    parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& ex) {
    return {JsonError{ex.what()}};
  }
  if (!parsed) {
    // The generic text is used only when the builder recorded no reason.
    return {JsonError{builder.error().empty() ? std::string("Invalid JSON text") : builder.error()}};
  }
  Value root = builder.takeRoot();
  // Tested after the parse, so malformed text reports its syntax error first. The text `5` parses
  // and is then refused unless fragments are allowed.
  if (!allowFragments && !root.isArray() && !root.isDictionary()) {
    return {JsonError{"JSON text did not start with array or object and option to allow fragments not set."}};
  }
  return {std::move(root)};
}

}  // namespace trakelle
