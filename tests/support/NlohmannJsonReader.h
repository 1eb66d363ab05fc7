// nlohmann-json's own parser, building the same Value tree: the yardstick the JSON reader
// is held against (the reader must accept and refuse exactly what this accepts and refuses,
// with the same tree).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/Value.h"

namespace trakelle::testing {

// Builds the tree from parser events. stack_ holds pointers to the containers still open,
// outermost first, and each new value goes into the last of them, or becomes the root when none is
// open. A handler that returns false stops the parse.
class NlohmannValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(static_cast<std::int64_t>(n))); }
  bool number_unsigned(number_unsigned_t n) override {
    // Non-negative integers arrive here. Those that fit are stored signed, so 5 has the same type
    // as -5; 9223372036854775808, one past the signed maximum, stays unsigned.
    if (n <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return put(Value(static_cast<std::int64_t>(n)));
    }
    return put(Value(static_cast<std::uint64_t>(n)));
  }
  bool number_float(number_float_t d, const string_t&) override {
    if (!std::isfinite(d)) return false;
    return put(Value(static_cast<double>(d)));
  }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value(Value::Dictionary{})); }
  bool key(string_t& k) override {
    // Held until the value arrives. A nested container uses it up when it opens, before its own
    // keys overwrite it.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Value::Array{})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Moves the tree out, so call it once, after a successful parse.
  Value takeRoot() { return std::move(root_); }

 private:
  static constexpr std::size_t kMaxDepth = 512;

  Value* insert(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value* parent = stack_.back();
    if (auto* array = parent->getIf<Value::Array>()) {
      // Growing the array may move its elements, but no pointer on the stack is affected: the
      // earlier elements are closed containers or plain values, and the open ones are this array
      // and its ancestors.
      array->push_back(std::move(value));
      return &array->back();
    }
    // A repeated key keeps the last value: {"a":1,"a":2} gives 2.
    auto [it, inserted] = parent->getIf<Value::Dictionary>()->insert_or_assign(std::move(key_), std::move(value));
    key_.clear();
    return &it->second;
  }
  bool put(Value value) {
    insert(std::move(value));
    return true;
  }
  bool open(Value container) {
    // Checked before inserting, so 512 nested containers are accepted and the 513th is refused.
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    // The container already sits in its parent, so closing it just drops the pointer.
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

// The tree nlohmann-json reads from `text` (any value at the top), or nothing.
inline std::optional<Value> parseWithNlohmann(std::string_view text) {
  NlohmannValueBuilder builder;
  try {
    // Text left over after the first complete value also makes this fail.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return builder.takeRoot();
}

}  // namespace trakelle::testing
