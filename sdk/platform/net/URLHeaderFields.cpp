#include "platform/net/URLHeaderFields.h"

#include <algorithm>

namespace trakelle {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Bytes outside ASCII fail here as well, and so does NUL, because the view's length leaves out
  // the literal's terminator.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool URLHeaderFields::namesMatch(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool URLHeaderFields::isValidName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

bool URLHeaderFields::isValidValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::optional<std::string> URLHeaderFields::value(std::string_view name) const {
  // Stays unset until a field matches, so an absent field differs from one with an empty value.
  std::optional<std::string> joined;
  for (const auto& [fieldName, fieldValue] : fields_) {
    if (!namesMatch(fieldName, name)) continue;
    if (joined) {
      *joined += ", ";
      *joined += fieldValue;
    } else {
      joined = fieldValue;
    }
  }
  return joined;
}

bool URLHeaderFields::set(std::string_view name, std::optional<std::string_view> value) {
  if (!isValidName(name) || (value && !isValidValue(*value))) return false;
  // The replacement goes to the end of the list, not to the old field's place.
  remove(name);
  if (value) fields_.emplace_back(std::string(name), std::string(*value));
  return true;
}

bool URLHeaderFields::add(std::string_view name, std::string_view value) {
  if (!isValidName(name) || !isValidValue(value)) return false;
  fields_.emplace_back(std::string(name), std::string(value));
  return true;
}

void URLHeaderFields::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return namesMatch(field.first, name); });
}

}  // namespace trakelle
