#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "platform/data/Value.h"

namespace trakelle {

struct JsonWriteOptions {
  // Keys always come out sorted (the Value's dictionary is ordered); the flag is kept so
  // call sites can state that they rely on it.
  bool sortedKeys = false;
  bool pretty = false;
  // Allows a top level that is neither an array nor a dictionary.
  bool fragmentsAllowed = false;
};

struct JsonError {
  std::string message;
  // Writing only: the tree holds something JSON cannot carry, as opposed to the writer
  // itself failing.
  bool invalidTree = false;
};

// Either the text or the reason there is none.
struct JsonTextResult {
  std::variant<std::string, JsonError> result;

  bool ok() const noexcept { return result.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const std::string* text() const noexcept { return std::get_if<std::string>(&result); }
  const JsonError* error() const noexcept { return std::get_if<JsonError>(&result); }
};

// Either the decoded tree or the reason there is none.
struct JsonValueResult {
  std::variant<Value, JsonError> result;

  bool ok() const noexcept { return result.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const Value* value() const noexcept { return std::get_if<Value>(&result); }
  Value* value() noexcept { return std::get_if<Value>(&result); }
  const JsonError* error() const noexcept { return std::get_if<JsonError>(&result); }
};

// The platform's rule for what may be written as JSON: an array or dictionary at the
// top, and below it only strings (valid UTF-8), finite numbers, booleans, null and
// further arrays and dictionaries. Dates and data are not JSON.
bool isValidJSONObject(const Value& value);

// Numbers are written as nlohmann-json writes them: integers in decimal, doubles in
// their shortest round-trip form with a ".0" kept on whole values ("3.0"). "/" is not
// escaped. Never throws.
JsonTextResult toJson(const Value& value, JsonWriteOptions options = {});

// Integers that fit a signed 64-bit value decode as Int64, larger ones as UInt64,
// everything else numeric as Double. Nesting deeper than 512 levels is refused, as the
// platform's own parser does. Never throws.
JsonValueResult parseJson(std::string_view text, bool allowFragments = false);

}  // namespace trakelle
