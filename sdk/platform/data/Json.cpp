#include "platform/data/Json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/data/Utf8.h"

namespace trakelle {

namespace {

constexpr std::size_t kMaxDepth = 512;

using Json = nlohmann::json;

// Request bodies are nearly all ASCII: one OR over the bytes settles those, and only text
// with other bytes pays for decoding.
bool isUtf8(std::string_view text) noexcept {
  unsigned char bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  return bits < 0x80 || isValidUtf8(text);
}

std::string keyProblem() { return "Invalid UTF-8 key in JSON write"; }

// Why a value that holds no other values cannot be written, or nothing when it can. The
// one place that says which leaves JSON carries: validation and writing both ask it.
std::optional<std::string> leafProblem(const Value& value) {
  switch (value.type()) {
    case Value::Type::Double:
      if (std::isfinite(*value.getIf<double>())) return std::nullopt;
      return "Invalid number value (" + value.description() + ") in JSON write";
    case Value::Type::String:
      if (isUtf8(*value.getIf<std::string>())) return std::nullopt;
      return std::string("Invalid UTF-8 string in JSON write");
    case Value::Type::Data: return std::string("Invalid type in JSON write (data)");
    case Value::Type::Date: return std::string("Invalid type in JSON write (date)");
    default: return std::nullopt;
  }
}

// Why the value cannot be written, or nothing when it can.
std::optional<std::string> writeProblem(const Value& value) {
  if (const auto* array = value.getIf<Value::Array>()) {
    for (const auto& element : *array) {
      if (auto problem = writeProblem(element)) return problem;
    }
    return std::nullopt;
  }
  if (const auto* dictionary = value.getIf<Value::Dictionary>()) {
    for (const auto& [key, element] : *dictionary) {
      if (!isUtf8(key)) return keyProblem();
      if (auto problem = writeProblem(element)) return problem;
    }
    return std::nullopt;
  }
  return leafProblem(value);
}

std::optional<std::string> topLevelProblem(const Value& value, bool fragmentsAllowed) {
  if (!fragmentsAllowed && !value.isArray() && !value.isDictionary()) {
    return std::string("Invalid top-level type in JSON write");
  }
  return std::nullopt;
}

// Request bodies repeat the same few hundred keys, request after request. What nlohmann
// wrote for each is kept per thread, so a known key costs one lookup instead of a pass
// through the escaper; the text is still nlohmann's. Bounded: once full, further keys are
// written every time.
class KeyTexts {
 public:
  static KeyTexts& ofThisThread() {
    thread_local KeyTexts texts;
    return texts;
  }

  const std::string* find(const std::string& key) const {
    const auto it = texts_.find(key);
    return it == texts_.end() ? nullptr : &it->second;
  }

  void remember(const std::string& key, std::string_view text) {
    if (texts_.size() < kCapacity && key.size() <= kLongestKey) texts_.emplace(key, text);
  }

 private:
  static constexpr std::size_t kCapacity = 512;
  static constexpr std::size_t kLongestKey = 64;

  std::unordered_map<std::string, std::string> texts_;
};

// Writes a tree as nlohmann-json dumps the equivalent document, without building that
// document (a node and an allocation per value cost more than the writing itself). The
// walk lays out only the punctuation and indentation; every key, string, number and literal
// goes through nlohmann's own serializer, so escaping, UTF-8 handling and number text stay
// its own. Each value is checked as the walk reaches it, so the tree is read once.
class ValueWriter {
 public:
  ValueWriter(std::string& out, bool pretty)
      : out_(out), serializer_(nlohmann::detail::output_adapter<char>(out), ' '), pretty_(pretty) {}

  // False at the first value JSON cannot carry (the same one writeProblem names, see
  // takeProblem); what was written up to there is then of no use.
  bool write(const Value& value, unsigned indent = 0) {
    switch (value.type()) {
      case Value::Type::Null: return writeScalar(Json(nullptr));
      case Value::Type::Bool: return writeScalar(Json(*value.getIf<bool>()));
      case Value::Type::Int64: return writeScalar(Json(*value.getIf<std::int64_t>()));
      case Value::Type::UInt64: return writeScalar(Json(*value.getIf<std::uint64_t>()));
      case Value::Type::Double: return leafIsWritable(value) && writeScalar(Json(*value.getIf<double>()));
      case Value::Type::String: return leafIsWritable(value) && writeString(*value.getIf<std::string>());
      case Value::Type::Array: return writeArray(*value.getIf<Value::Array>(), indent);
      case Value::Type::Dictionary: return writeDictionary(*value.getIf<Value::Dictionary>(), indent);
      case Value::Type::Data:
      case Value::Type::Date: return leafIsWritable(value);
    }
    return leafIsWritable(value);
  }

  std::string takeProblem() { return std::move(problem_); }

 private:
  // nlohmann's pretty layout: two spaces a level, one entry a line, ": " after a key.
  static constexpr unsigned kIndentStep = 2;

  bool writeArray(const Value::Array& elements, unsigned indent) {
    if (elements.empty()) return punctuate("[]");
    punctuate("[");
    const unsigned inner = indent + kIndentStep;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) punctuate(",");
      newline(inner);
      if (!write(elements[i], inner)) return false;
    }
    newline(indent);
    return punctuate("]");
  }

  bool writeDictionary(const Value::Dictionary& entries, unsigned indent) {
    if (entries.empty()) return punctuate("{}");
    punctuate("{");
    const unsigned inner = indent + kIndentStep;
    bool first = true;
    for (const auto& [key, element] : entries) {
      if (!first) punctuate(",");
      first = false;
      newline(inner);
      if (!writeKey(key)) return false;
      punctuate(pretty_ ? ": " : ":");
      if (!write(element, inner)) return false;
    }
    newline(indent);
    return punctuate("}");
  }

  bool writeKey(const std::string& key) {
    if (const std::string* text = keyTexts_.find(key)) return punctuate(*text);
    if (!isUtf8(key)) return fail(keyProblem());
    const std::size_t start = out_.size();
    writeString(key);
    keyTexts_.remember(key, std::string_view(out_).substr(start));
    return true;
  }

  bool leafIsWritable(const Value& value) {
    auto problem = leafProblem(value);
    return !problem || fail(std::move(*problem));
  }

  bool writeScalar(const Json& value) {
    serializer_.dump(value, false, false, 0);
    return true;
  }

  // One string buffer serves every key and string: refilling it costs a copy of the text,
  // never an allocation once it has grown to the longest.
  bool writeString(const std::string& text) {
    scratch_.get_ref<std::string&>().assign(text);
    return writeScalar(scratch_);
  }

  bool punctuate(std::string_view text) {
    out_.append(text);
    return true;
  }

  void newline(unsigned indent) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(indent, ' ');
  }

  bool fail(std::string problem) {
    problem_ = std::move(problem);
    return false;
  }

  std::string& out_;
  KeyTexts& keyTexts_ = KeyTexts::ofThisThread();
  nlohmann::detail::serializer<Json> serializer_;
  Json scratch_ = Json::string_t();
  bool pretty_;
  std::string problem_;
};

// A first guess at the text's length, so a typical request body is written without the
// string growing (and copying itself) a dozen times; exceeding it only costs growth.
std::size_t expectedLength(const Value& value) {
  constexpr std::size_t kBytesPerEntry = 48;
  const bool collection = value.isArray() || value.isDictionary();
  return 16 + (collection ? kBytesPerEntry : 1) * value.size();
}

// A strict RFC 8259 reader that builds the Value tree as it goes. It accepts and refuses
// exactly what nlohmann-json's parser does (a test and the fuzz target hold the two side by
// side), at a fraction of the cost: every answer of the service is read with it, and that
// parser's lexer copied each byte of the text twice. The nesting limit is enforced before
// the tree grows past it, and bounds the reader's recursion.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Value> document() {
    // A byte-order mark may open the text, as it may for nlohmann-json.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    Value root;
    if (!value(root, 0)) return std::nullopt;
    skipSpace();
    // nlohmann-json takes a NUL byte for the end of the text, and answers have been read
    // that way: what follows one after the value is not looked at.
    if (p_ != end_ && *p_ != '\0') return failed("unexpected text after the value");
    return root;
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string_view what) {
    if (error_.empty()) {
      error_ = "Invalid JSON text at byte " + std::to_string(p_ - begin_) + ": ";
      error_.append(what);
    }
    return false;
  }
  std::nullopt_t failed(std::string_view what) {
    fail(what);
    return std::nullopt;
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(Value& out, std::size_t depth) {
    skipSpace();
    if (p_ == end_) return fail("unexpected end of text");
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case 't': return literal("true", Value(true), out);
      case 'f': return literal("false", Value(false), out);
      case 'n': return literal("null", Value(), out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, Value meaning, Value& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    out = std::move(meaning);
    return true;
  }

  // The members of an array or a dictionary, up to the closing bracket: `member` reads one.
  template <typename Member>
  bool members(std::size_t depth, char close, const char* endMessage, const char* separatorMessage, Member member) {
    if (depth >= kMaxDepth) return fail("Too many nested arrays or dictionaries");
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!member()) return false;
      skipSpace();
      if (p_ == end_) return fail(endMessage);
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != close) return fail(separatorMessage);
      ++p_;
      return true;
    }
  }

  bool object(Value& out, std::size_t depth) {
    out = Value(Value::Dictionary{});
    auto& dictionary = *out.getIf<Value::Dictionary>();
    return members(depth, '}', "unexpected end of text in a dictionary", "expected ',' or '}'", [&] {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return fail("expected a string as key");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return fail("expected ':' after a key");
      ++p_;
      Value element;
      if (!value(element, depth + 1)) return false;
      // A repeated key keeps its last value.
      dictionary.insert_or_assign(std::move(key), std::move(element));
      return true;
    });
  }

  bool array(Value& out, std::size_t depth) {
    out = Value(Value::Array{});
    auto& array = *out.getIf<Value::Array>();
    return members(depth, ']', "unexpected end of text in an array", "expected ',' or ']'", [&] {
      Value element;
      if (!value(element, depth + 1)) return false;
      array.push_back(std::move(element));
      return true;
    });
  }

  // Four hex digits after "\u".
  std::optional<unsigned> hex4() {
    if (end_ - p_ < 4) return failed("unexpected end of text in a \\u escape");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return failed("invalid \\u escape");
      }
    }
    return code;
  }

  bool escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return fail("unexpected end of text in an escape");
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail("invalid escape");
    }
    auto code = hex4();
    if (!code) return false;
    if (*code >= 0xDC00 && *code <= 0xDFFF) return fail("a low surrogate without a high one");
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("a high surrogate without a low one");
      p_ += 2;
      const auto low = hex4();
      if (!low) return false;
      if (*low < 0xDC00 || *low > 0xDFFF) return fail("a high surrogate without a low one");
      code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }
    appendUtf8(out, *code);
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      // The plain run up to the next quote, escape or control character, taken whole.
      const char* run = p_;
      bool high = false;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c >= 0x80;
        ++p_;
      }
      const std::string_view plain(run, static_cast<std::size_t>(p_ - run));
      if (high && !isValidUtf8(plain)) {
        p_ = run;
        return fail("invalid UTF-8 in a string");
      }
      out.append(plain);
      if (p_ == end_) return fail("unexpected end of text in a string");
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return fail("a control character in a string");
      if (!escape(out)) return false;
    }
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool number(Value& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return fail("invalid literal");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("invalid number: a digit must follow '.'");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("invalid number: a digit must follow the exponent");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (integral) {
      // Signed wherever it fits, unsigned above that; beyond both, a double.
      if (*start == '-') {
        std::int64_t n = 0;
        if (std::from_chars(start, p_, n).ec == std::errc()) {
          out = Value(n);
          return true;
        }
      } else {
        std::uint64_t n = 0;
        if (std::from_chars(start, p_, n).ec == std::errc()) {
          out = n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? Value(static_cast<std::int64_t>(n))
                    : Value(n);
          return true;
        }
      }
    }
    double d = 0;
    const auto [stop, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Too large is refused; too small to tell from zero is zero, as strtod makes it.
      if (tooLarge(start, p_)) return fail("Number out of range");
      d = *start == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || stop != p_) {
      return fail("invalid number");
    }
    if (!std::isfinite(d)) return fail("Number out of range");
    out = Value(d);
    return true;
  }

  // For a number from_chars found out of range: whether its magnitude is past the largest
  // double rather than below the smallest. Its decimal exponent is read off the text: the
  // written exponent plus the digits before the point (or minus the zeros after it).
  static bool tooLarge(const char* begin, const char* end) {
    const std::string_view text(begin, static_cast<std::size_t>(end - begin));
    const auto e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view written = text.substr(e + 1);
      if (!written.empty() && written.front() == '+') written.remove_prefix(1);
      // An exponent too long for 64 bits is far past either end: its sign decides.
      if (std::from_chars(written.data(), written.data() + written.size(), exponent).ec != std::errc()) {
        return written.front() != '-';
      }
    }
    // Far past either end whatever the digits say (and no overflow in the sum below).
    constexpr long long kFar = 1LL << 40;
    if (exponent > kFar) return true;
    if (exponent < -kFar) return false;
    const auto point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const auto firstNonZero = whole.find_first_not_of("-0");
    long long magnitude = 0;
    if (firstNonZero != std::string_view::npos) {
      magnitude = static_cast<long long>(whole.size() - firstNonZero);
    } else if (point != std::string_view::npos) {
      const std::string_view fraction = mantissa.substr(point + 1);
      const auto digit = fraction.find_first_not_of('0');
      if (digit == std::string_view::npos) return false;  // zero
      magnitude = -static_cast<long long>(digit);
    }
    return magnitude + exponent > 0;
  }

  const char* p_;
  const char* const begin_;
  const char* const end_;
  std::string error_;
};

}  // namespace

bool isValidJSONObject(const Value& value) { return !topLevelProblem(value, false) && !writeProblem(value); }

JsonTextResult toJson(const Value& value, JsonWriteOptions options) {
  if (auto problem = topLevelProblem(value, options.fragmentsAllowed)) {
    return {JsonError{std::move(*problem), true}};
  }
  try {
    std::string text;
    text.reserve(expectedLength(value));
    ValueWriter writer(text, options.pretty);
    if (!writer.write(value)) return {JsonError{writer.takeProblem(), true}};
    return {std::move(text)};
  } catch (const std::exception& ex) {
    // Every value is checked before nlohmann sees it; this keeps the promise that nothing
    // is thrown even if nlohmann refused something the check let through.
    return {JsonError{ex.what()}};
  }
}

JsonValueResult parseJson(std::string_view text, bool allowFragments) {
  Reader reader(text);
  auto root = reader.document();
  if (!root) return {JsonError{reader.error()}};
  if (!allowFragments && !root->isArray() && !root->isDictionary()) {
    return {JsonError{"JSON text did not start with array or object and option to allow fragments not set."}};
  }
  return {std::move(*root)};
}

}  // namespace trakelle
