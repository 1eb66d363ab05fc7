#pragma once

#include <iosfwd>

#include "trakelle/Export.h"

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace trakelle {

class Value;
// Declared here so that the shared library exports it; the class befriends it below.
TRAKELLE_API bool operator==(const Value& a, const Value& b);

// The client's object tree: what JSON and property lists decode to, what the
// key-value store keeps and what request bodies are built from. "Nothing" is an absent
// std::optional<Value>; the null placeholder is a real value (JSON null).
class TRAKELLE_API Value {
 public:
  enum class Type { Null, Bool, Int64, UInt64, Double, String, Data, Date, Array, Dictionary };

  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  // A point in time as seconds since 1970 (the platform's dates are doubles too).
  struct Date {
    double secondsSince1970 = 0;
    friend bool operator==(const Date&, const Date&) = default;
  };
  using Data = std::vector<std::uint8_t>;
  using Array = std::vector<Value>;
  // Sorted keys make every serialisation of the same tree the same text.
  using Dictionary = std::map<std::string, Value, std::less<>>;

  Value() noexcept = default;
  // Out of line on purpose: inlined into every caller, the variant's copy and destruction
  // set off GCC 12's false -Wmaybe-uninitialized at -O2 all over the code base.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Value(std::nullptr_t) noexcept {}
  Value(Null) noexcept {}
  Value(bool b) noexcept : storage_(b) {}
  // clang-format 14 splits a requires-clause from its declaration.
  // clang-format off
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  // NOLINTNEXTLINE(bugprone-exception-escape): an integer put into the variant allocates nothing
  Value(T n) noexcept {
    // clang-format on
    if constexpr (std::is_signed_v<T>) {
      storage_ = static_cast<std::int64_t>(n);
    } else {
      storage_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(char) = delete;  // a character is text or a number: say which
  Value(float d) noexcept : storage_(static_cast<double>(d)) {}
  Value(double d) noexcept : storage_(d) {}
  // A null C string is the null placeholder, as a nil string in a literal would be.
  Value(const char* s) {
    if (s != nullptr) storage_ = std::string(s);
  }
  Value(std::string s) noexcept : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(Data d) noexcept : storage_(std::move(d)) {}
  Value(Date d) noexcept : storage_(d) {}
  Value(Array a) noexcept : storage_(std::move(a)) {}
  Value(Dictionary d) noexcept : storage_(std::move(d)) {}
  // Any other pointer would silently become a bool.
  // clang-format off
  template <class T>
    requires(!std::same_as<std::remove_cv_t<T>, char>)
  Value(T*) = delete;
  // clang-format on

  static Value date(double secondsSince1970) { return Value(Date{secondsSince1970}); }
  static Value data(std::string_view bytes) { return Value(Data(bytes.begin(), bytes.end())); }

  Type type() const noexcept { return static_cast<Type>(storage_.index()); }

  bool isNull() const noexcept { return type() == Type::Null; }
  bool isBool() const noexcept { return type() == Type::Bool; }
  bool isInt64() const noexcept { return type() == Type::Int64; }
  bool isUInt64() const noexcept { return type() == Type::UInt64; }
  bool isDouble() const noexcept { return type() == Type::Double; }
  // Integers and doubles; a bool is not a number here (JSON keeps them apart too).
  bool isNumber() const noexcept { return isInt64() || isUInt64() || isDouble(); }
  bool isString() const noexcept { return type() == Type::String; }
  bool isData() const noexcept { return type() == Type::Data; }
  bool isDate() const noexcept { return type() == Type::Date; }
  bool isArray() const noexcept { return type() == Type::Array; }
  bool isDictionary() const noexcept { return type() == Type::Dictionary; }

  // The stored alternative, or nullptr when the value holds another kind. T is one of
  // Null, bool, std::int64_t, std::uint64_t, double, std::string, Data, Date, Array,
  // Dictionary.
  template <class T>
  const T* getIf() const noexcept {
    return std::get_if<T>(&storage_);
  }
  template <class T>
  T* getIf() noexcept {
    return std::get_if<T>(&storage_);
  }

  // Reads with the bridging a weakly typed store needs: numbers cross between kinds when
  // the value fits, numeric text parses as a number, numbers read as text give their
  // decimal text. Nothing when no sensible reading exists.
  std::optional<std::int64_t> asInt64() const;
  std::optional<std::uint64_t> asUInt64() const;
  std::optional<double> asDouble() const;
  std::optional<bool> asBool() const;
  std::optional<std::string> asString() const;

  // The entry under key when this is a dictionary holding it.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The element at index when this is an array long enough.
  const Value* at(std::size_t index) const;

  // Elements of a collection, bytes of a string or data; 0 for everything else.
  std::size_t size() const noexcept;

  // What "%@" shows: text as it stands, integers in decimal, doubles in their shortest
  // round-trip form ("0.4", "3"), booleans "1"/"0", null "<null>", collections as compact
  // JSON-like text.
  std::string description() const;
  void appendDescription(std::string& out) const;

  // Numbers compare by value across the integer and double kinds (1 == 1u == 1.0);
  // booleans stay apart from numbers.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // The order matches Type.
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Data, Date, Array, Dictionary> storage_;
};

// Nothing, the null placeholder, an empty string or a collection without elements.
// Shows a value in test failures and stream output as its description.
TRAKELLE_API std::ostream& operator<<(std::ostream& out, const Value& value);

TRAKELLE_API bool isEmptyValue(const std::optional<Value>& value) noexcept;
TRAKELLE_API bool isEmptyValue(const Value* value) noexcept;

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
TRAKELLE_API bool isValidUtf8(std::string_view text) noexcept;

// The shortest text that reads back as the same double ("0.4", "3", "1e+20").
TRAKELLE_API std::string shortestDoubleText(double d);
TRAKELLE_API void appendShortestDoubleText(std::string& out, double d);

}  // namespace trakelle
