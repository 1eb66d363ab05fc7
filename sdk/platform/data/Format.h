#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/data/Value.h"

namespace trakelle {

// One argument of a printf-style format, reduced to what the formatter needs. It only
// points at the caller's data, which outlives the call.
struct FormatArg {
  // The kind tells which fields are filled: Int and Char use i, UInt uses u, Double uses d, Text
  // uses text, and CText, Pointer and ValueRef use pointer. Object needs both pointer and
  // describe.
  enum class Kind : std::uint8_t { Null, Int, UInt, Double, Char, Text, CText, Pointer, ValueRef, Object };

  Kind kind = Kind::Null;
  std::uint8_t bits = 64;  // width of an integer argument, for "%x" of a negative value
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view text;
  const void* pointer = nullptr;
  void (*describe)(const void*, std::string&) = nullptr;
};

namespace format_detail {

template <class T>
concept Describable = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

// The cast is valid only because makeArg stores this function and the address of a T in the same
// record.
template <class T>
void describeObject(const void* object, std::string& out) {
  out += static_cast<const T*>(object)->description();
}

// The bare containers get their text through a temporary Value, built when the callback runs and
// not while packing.
template <class T>
void describeAsValue(const void* object, std::string& out) {
  Value(*static_cast<const T*>(object)).appendDescription(out);
}

template <class T>
FormatArg makeArg(const T& value) {
  using U = std::remove_cvref_t<T>;
  FormatArg arg;
  if constexpr (std::is_same_v<U, bool>) {
    arg.kind = FormatArg::Kind::Int;
    arg.i = value ? 1 : 0;
  } else if constexpr (std::is_same_v<U, char>) {
    arg.kind = FormatArg::Kind::Char;
    arg.i = static_cast<unsigned char>(value);
  } else if constexpr (std::is_integral_v<U>) {
    arg.bits = static_cast<std::uint8_t>(sizeof(U) * 8);
    if constexpr (std::is_signed_v<U>) {
      arg.kind = FormatArg::Kind::Int;
      arg.i = value;  // NOLINT(bugprone-signed-char-misuse): a signed char prints as its number
    } else {
      arg.kind = FormatArg::Kind::UInt;
      arg.u = value;
    }
  } else if constexpr (std::is_enum_v<U>) {
    return makeArg(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    arg.kind = FormatArg::Kind::Double;
    arg.d = static_cast<double>(value);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    arg.kind = FormatArg::Kind::Null;
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    arg.kind = FormatArg::Kind::CText;
    arg.pointer = value;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    arg.kind = FormatArg::Kind::CText;
    arg.pointer = value;
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    arg.kind = FormatArg::Kind::Text;
    arg.text = value;
  } else if constexpr (std::is_same_v<U, Value>) {
    arg.kind = FormatArg::Kind::ValueRef;
    arg.pointer = &value;
  } else if constexpr (std::is_same_v<U, Value::Dictionary> || std::is_same_v<U, Value::Array> ||
                       std::is_same_v<U, Value::Data> || std::is_same_v<U, Value::Date>) {
    arg.kind = FormatArg::Kind::Object;
    arg.pointer = &value;
    arg.describe = &describeAsValue<U>;
  } else if constexpr (IsOptional<U>::value) {
    if (value) return makeArg(*value);
  } else if constexpr (Describable<U>) {
    arg.kind = FormatArg::Kind::Object;
    arg.pointer = &value;
    arg.describe = &describeObject<U>;
  } else if constexpr (IsSmartPointer<U>::value || std::is_pointer_v<U>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<decltype(std::to_address(value))>>;
    if constexpr (Describable<Pointee> || std::is_same_v<Pointee, Value>) {
      if (value) return makeArg(*value);
    } else {
      arg.pointer = static_cast<const void*>(std::to_address(value));
      if (arg.pointer != nullptr) arg.kind = FormatArg::Kind::Pointer;
    }
  } else {
    static_assert(sizeof(U) == 0, "formatString: this argument type has no printf-style form");
  }
  return arg;
}

}  // namespace format_detail

// Formats printf-style. Each argument is taken for what its C++ type says, whatever the
// length modifier claims: "%d" of an int64 prints the int64, "%@" shows any value's
// description. A missing argument prints nothing, extra arguments are ignored, a null
// C string prints "(null)", and "%n" writes nothing anywhere.
std::string formatArgs(const char* format, const FormatArg* args, std::size_t count);

// Outside text on its way into a log line: at most `limit` bytes, controls (a line break, a
// terminal escape) and every byte beyond ASCII shown as "?", and "..." where it was cut.
std::string printableExcerpt(std::string_view text, std::size_t limit);
void appendFormatArgs(std::string& out, const char* format, const FormatArg* args, std::size_t count);

template <class... Args>
std::string formatString(const char* format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> packed{format_detail::makeArg(args)...};
  return formatArgs(format, packed.data(), packed.size());
}

template <class... Args>
std::string formatString(const std::string& format, const Args&... args) {
  return formatString(format.c_str(), args...);
}

template <class... Args>
void appendFormat(std::string& out, const char* format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> packed{format_detail::makeArg(args)...};
  appendFormatArgs(out, format, packed.data(), packed.size());
}

}  // namespace trakelle
