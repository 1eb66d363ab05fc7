#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "platform/data/Value.h"

namespace trakelle {

struct PropertyListError {
  std::string message;
};

// Either the XML bytes or the reason there are none.
struct PropertyListBytesResult {
  std::variant<std::string, PropertyListError> result;

  bool ok() const noexcept { return result.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const std::string* bytes() const noexcept { return std::get_if<std::string>(&result); }
  const PropertyListError* error() const noexcept { return std::get_if<PropertyListError>(&result); }
};

// Either the decoded tree or the reason there is none.
struct PropertyListValueResult {
  std::variant<Value, PropertyListError> result;

  bool ok() const noexcept { return result.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const Value* value() const noexcept { return std::get_if<Value>(&result); }
  Value* value() noexcept { return std::get_if<Value>(&result); }
  const PropertyListError* error() const noexcept { return std::get_if<PropertyListError>(&result); }
};

// XML property list of the tree. Null has no property-list form and is refused, as are
// strings that are not UTF-8 and dates outside what the format can hold (1933 to 2069).
// XML dates have whole seconds: a fraction is dropped (rounded down).
PropertyListBytesResult toXmlPropertyList(const Value& value);
// The same document written through libplist's own writer: the bytes toXmlPropertyList
// must match, and its road for the kinds it does not write itself.
PropertyListBytesResult toXmlPropertyListThroughLibplist(const Value& value);

// Reads XML or binary property lists. A UID (keyed archives) decodes as the dictionary
// {"CF$UID": n}, the form XML property lists give it. Dates read back exactly, whatever
// their year.
PropertyListValueResult parsePropertyList(std::string_view bytes);

}  // namespace trakelle
