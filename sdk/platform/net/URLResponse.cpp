#include "platform/net/URLResponse.h"

namespace trakelle {

// Cuts at the first semicolon, trims and lowers ASCII letters: " Text/HTML ; charset=utf-8" gives
// "text/html".
std::optional<std::string> URLResponse::mimeType() const {
  auto type = data_->headers.value("Content-Type");
  if (!type) return std::nullopt;
  std::string mime = type->substr(0, type->find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
  const auto start = mime.find_first_not_of(" \t");
  mime = start == std::string::npos ? std::string() : mime.substr(start);
  for (char& c : mime) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A value such as "; charset=utf-8" leaves no type and reads as absent.
  if (mime.empty()) return std::nullopt;
  return mime;
}

}  // namespace trakelle
