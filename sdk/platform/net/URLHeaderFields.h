#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trakelle {

// HTTP header fields in the order they were set or received. Names compare without regard
// to case, as HTTP has them.
class URLHeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  // Several fields of one name read as their values joined by ", ".
  std::optional<std::string> value(std::string_view name) const;
  // Replaces every field of that name; nothing removes them. A name or value that could
  // end the header line (CR, LF, NUL) or a name that is not a token is refused, so no
  // caller can smuggle a header or a request into the stream.
  bool set(std::string_view name, std::optional<std::string_view> value);
  // Keeps existing fields of the name; used for what a server sent.
  bool add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  static bool namesMatch(std::string_view a, std::string_view b);
  static bool isValidName(std::string_view name);
  static bool isValidValue(std::string_view value);

 private:
  std::vector<Field> fields_;
};

}  // namespace trakelle
