#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/data/Value.h"

namespace trakelle {

// A Value frozen into one run of bytes, for values that wait in great numbers: a
// dictionary of three strings is three tree nodes and their strings as a Value, a few
// dozen bytes packed. The bytes never leave the process, so the form is free to change.
namespace PackedValue {

// Appends the value's packed form to out.
void append(const Value& value, std::string& out);
// Reads one packed value from the front of in and moves in past it. `in` must hold what
// append() wrote.
Value take(std::string_view& in);

// Also for the text that travels with a packed value.
void appendText(std::string_view text, std::string& out);
std::string_view takeText(std::string_view& in);

// The same for bytes that may not be what append() wrote (read back from a file): nothing
// when they do not hold one whole value, nested no deeper than a JSON reader allows.
std::optional<Value> takeChecked(std::string_view& in);
std::optional<std::string_view> takeTextChecked(std::string_view& in);

}  // namespace PackedValue
}  // namespace trakelle
