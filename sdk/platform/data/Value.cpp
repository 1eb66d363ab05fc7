#include "platform/data/Value.h"

#include <ostream>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

namespace trakelle {

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;   // 2^63, exact as a double
constexpr double kTwoTo64 = 18446744073709551616.0;  // 2^64, exact as a double

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

template <class T>
std::optional<T> parseWhole(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T out{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

std::optional<double> parseDouble(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

// Truncates toward zero like a C cast, but only when the result is representable.
std::optional<std::int64_t> doubleToInt64(double d) {
  if (!std::isfinite(d) || d >= kTwoTo63 || d < -kTwoTo63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<std::uint64_t> doubleToUInt64(double d) {
  if (!std::isfinite(d) || d >= kTwoTo64 || d <= -1.0) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

std::optional<std::int64_t> textToInt64(std::string_view text) {
  text = trimmed(text);
  if (auto whole = parseWhole<std::int64_t>(text)) return whole;
  if (auto d = parseDouble(text)) return doubleToInt64(*d);
  return std::nullopt;
}

std::optional<std::uint64_t> textToUInt64(std::string_view text) {
  text = trimmed(text);
  if (auto whole = parseWhole<std::uint64_t>(text)) return whole;
  if (auto d = parseDouble(text)) return doubleToUInt64(*d);
  return std::nullopt;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void appendDateDescription(std::string& out, double secondsSince1970) {
  // The platform shows dates as "2001-01-01 00:00:00 +0000", always in UTC.
  const double floored = std::floor(secondsSince1970);
  if (!std::isfinite(floored) || std::fabs(floored) > 1e15) {
    out += "<invalid date>";
    return;
  }
  const auto seconds = static_cast<std::time_t>(floored);
  std::tm utc{};
  char buffer[64];
  if (gmtime_r(&seconds, &utc) == nullptr ||
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc) == 0) {
    out += "<invalid date>";
    return;
  }
  out += buffer;
}

void appendDataDescription(std::string& out, const Value::Data& data) {
  // Long blobs are elided in the middle so that a log line stays a line.
  static constexpr char kHex[] = "0123456789abcdef";
  const auto appendHex = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      out.push_back(kHex[data[i] >> 4]);
      out.push_back(kHex[data[i] & 0x0F]);
    }
  };
  out += "{length = ";
  out += std::to_string(data.size());
  out += ", bytes = 0x";
  if (data.size() <= 24) {
    appendHex(0, data.size());
  } else {
    appendHex(0, 8);
    out += " ... ";
    appendHex(data.size() - 8, data.size());
  }
  out += "}";
}

// A lenient JSON tree for descriptions: what JSON cannot hold is shown by its own
// description, so describing never fails.
nlohmann::json describeAsJson(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return *value.getIf<bool>();
    case Value::Type::Int64: return *value.getIf<std::int64_t>();
    case Value::Type::UInt64: return *value.getIf<std::uint64_t>();
    case Value::Type::Double: {
      const double d = *value.getIf<double>();
      if (std::isfinite(d)) return d;
      return shortestDoubleText(d);
    }
    case Value::Type::String: return *value.getIf<std::string>();
    case Value::Type::Data:
    case Value::Type::Date: return value.description();
    case Value::Type::Array: {
      auto out = nlohmann::json::array();
      for (const auto& element : *value.getIf<Value::Array>()) out.push_back(describeAsJson(element));
      return out;
    }
    case Value::Type::Dictionary: {
      auto out = nlohmann::json::object();
      for (const auto& [key, element] : *value.getIf<Value::Dictionary>()) {
        out.emplace(key, describeAsJson(element));
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

bool isValidUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

void appendShortestDoubleText(std::string& out, double d) {
  // Shortest round-trip digits, laid out the way "%g" lays them out at full precision:
  // plain notation for exponents from -4 to 16 (so a timestamp reads 1700000000, not
  // 1.7e+09), scientific beyond.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  if (ec != std::errc()) return;
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = scientific.find('e');
  int exponent = 0;
  if (e != std::string_view::npos) {
    std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                    exponent);
  }
  if (e == std::string_view::npos || exponent < -4 || exponent >= 17) {
    out.append(scientific);
    return;
  }
  const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  if (fixed.ec != std::errc()) return;
  out.append(buffer, fixed.ptr);
}

std::string shortestDoubleText(double d) {
  std::string out;
  appendShortestDoubleText(out, d);
  return out;
}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

std::optional<std::int64_t> Value::asInt64() const {
  switch (type()) {
    case Type::Bool: return *getIf<bool>() ? 1 : 0;
    case Type::Int64: return *getIf<std::int64_t>();
    case Type::UInt64: {
      const auto u = *getIf<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Type::Double: return doubleToInt64(*getIf<double>());
    case Type::String: return textToInt64(*getIf<std::string>());
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> Value::asUInt64() const {
  switch (type()) {
    case Type::Bool: return *getIf<bool>() ? 1u : 0u;
    case Type::Int64: {
      const auto i = *getIf<std::int64_t>();
      if (i < 0) return std::nullopt;
      return static_cast<std::uint64_t>(i);
    }
    case Type::UInt64: return *getIf<std::uint64_t>();
    case Type::Double: return doubleToUInt64(*getIf<double>());
    case Type::String: return textToUInt64(*getIf<std::string>());
    default: return std::nullopt;
  }
}

std::optional<double> Value::asDouble() const {
  switch (type()) {
    case Type::Bool: return *getIf<bool>() ? 1.0 : 0.0;
    case Type::Int64: return static_cast<double>(*getIf<std::int64_t>());
    case Type::UInt64: return static_cast<double>(*getIf<std::uint64_t>());
    case Type::Double: return *getIf<double>();
    case Type::String: return parseDouble(trimmed(*getIf<std::string>()));
    default: return std::nullopt;
  }
}

std::optional<bool> Value::asBool() const {
  switch (type()) {
    case Type::Bool: return *getIf<bool>();
    case Type::Int64: return *getIf<std::int64_t>() != 0;
    case Type::UInt64: return *getIf<std::uint64_t>() != 0;
    case Type::Double: return *getIf<double>() != 0.0;
    case Type::String: {
      const auto text = trimmed(*getIf<std::string>());
      if (equalsIgnoringCase(text, "true") || equalsIgnoringCase(text, "yes")) return true;
      if (equalsIgnoringCase(text, "false") || equalsIgnoringCase(text, "no")) return false;
      if (auto d = parseDouble(text)) return *d != 0.0;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> Value::asString() const {
  switch (type()) {
    case Type::String: return *getIf<std::string>();
    case Type::Bool:
    case Type::Int64:
    case Type::UInt64:
    case Type::Double: return description();
    default: return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  const auto* dictionary = getIf<Dictionary>();
  if (dictionary == nullptr) return nullptr;
  const auto it = dictionary->find(key);
  return it == dictionary->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value*>(this)->find(key)); }

const Value* Value::at(std::size_t index) const {
  const auto* array = getIf<Array>();
  if (array == nullptr || index >= array->size()) return nullptr;
  return &(*array)[index];
}

std::size_t Value::size() const noexcept {
  switch (type()) {
    case Type::String: return getIf<std::string>()->size();
    case Type::Data: return getIf<Data>()->size();
    case Type::Array: return getIf<Array>()->size();
    case Type::Dictionary: return getIf<Dictionary>()->size();
    default: return 0;
  }
}

void Value::appendDescription(std::string& out) const {
  switch (type()) {
    case Type::Null: out += "<null>"; return;
    case Type::Bool: out += *getIf<bool>() ? '1' : '0'; return;
    case Type::Int64: {
      char buffer[24];
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *getIf<std::int64_t>());
      out.append(buffer, end);
      return;
    }
    case Type::UInt64: {
      char buffer[24];
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *getIf<std::uint64_t>());
      out.append(buffer, end);
      return;
    }
    case Type::Double: appendShortestDoubleText(out, *getIf<double>()); return;
    case Type::String: out += *getIf<std::string>(); return;
    case Type::Data: appendDataDescription(out, *getIf<Data>()); return;
    case Type::Date: appendDateDescription(out, getIf<Date>()->secondsSince1970); return;
    case Type::Array:
    case Type::Dictionary:
      // Invalid UTF-8 is replaced rather than refused: a description must always exist.
      out += describeAsJson(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

std::string Value::description() const {
  std::string out;
  appendDescription(out);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.isDouble() || b.isDouble()) {
      // A double equals an integer only when it is that integer exactly.
      const Value& d = a.isDouble() ? a : b;
      const Value& other = a.isDouble() ? b : a;
      if (other.isDouble()) return *d.getIf<double>() == *other.getIf<double>();
      const double x = *d.getIf<double>();
      if (other.isInt64()) return doubleToInt64(x) == *other.getIf<std::int64_t>() && std::trunc(x) == x;
      return doubleToUInt64(x) == *other.getIf<std::uint64_t>() && std::trunc(x) == x;
    }
    if (a.isInt64() && b.isInt64()) return *a.getIf<std::int64_t>() == *b.getIf<std::int64_t>();
    if (a.isUInt64() && b.isUInt64()) return *a.getIf<std::uint64_t>() == *b.getIf<std::uint64_t>();
    const Value& i = a.isInt64() ? a : b;
    const Value& u = a.isInt64() ? b : a;
    const auto signedValue = *i.getIf<std::int64_t>();
    return signedValue >= 0 && static_cast<std::uint64_t>(signedValue) == *u.getIf<std::uint64_t>();
  }
  return a.storage_ == b.storage_;
}

bool isEmptyValue(const Value* value) noexcept {
  if (value == nullptr || value->isNull()) return true;
  switch (value->type()) {
    case Value::Type::String:
    case Value::Type::Array:
    case Value::Type::Dictionary: return value->size() == 0;
    default: return false;
  }
}

bool isEmptyValue(const std::optional<Value>& value) noexcept { return isEmptyValue(value ? &*value : nullptr); }

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << value.description(); }

}  // namespace trakelle
