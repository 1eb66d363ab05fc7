#include "platform/data/Json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
      case Value::Type::Double:
        return leafIsWritable(value) && writeScalar(Json(*value.getIf<double>()));
      case Value::Type::String:
        return leafIsWritable(value) && writeString(*value.getIf<std::string>());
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

// Builds the Value tree straight from the parser's events: no intermediate document,
// and the nesting limit is enforced before the tree grows past it.
class ValueBuilder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(static_cast<std::int64_t>(n))); }
  bool number_unsigned(number_unsigned_t n) override {
    // The parser reports every non-negative integer as unsigned; keep signed wherever it fits.
    if (n <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return put(Value(static_cast<std::int64_t>(n)));
    }
    return put(Value(static_cast<std::uint64_t>(n)));
  }
  bool number_float(number_float_t d, const string_t&) override {
    if (!std::isfinite(d)) return fail("Number out of range");
    return put(Value(static_cast<double>(d)));
  }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail("Unexpected binary value"); }
  bool start_object(std::size_t) override { return open(Value(Value::Dictionary{})); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Value::Array{})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  Value takeRoot() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value in the innermost open container, or makes it the root.
  Value* insert(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value* parent = stack_.back();
    if (auto* array = parent->getIf<Value::Array>()) {
      array->push_back(std::move(value));
      return &array->back();
    }
    auto& dictionary = *parent->getIf<Value::Dictionary>();
    // A repeated key keeps its last value.
    auto [it, inserted] = dictionary.insert_or_assign(std::move(key_), std::move(value));
    key_.clear();
    return &it->second;
  }
  bool put(Value value) {
    insert(std::move(value));
    return true;
  }
  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) return fail("Too many nested arrays or dictionaries");
    // Ancestors are never touched while a descendant is open, so these pointers hold.
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

bool isValidJSONObject(const Value& value) {
  return !topLevelProblem(value, false) && !writeProblem(value);
}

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
  ValueBuilder builder;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& ex) {
    return {JsonError{ex.what()}};
  }
  if (!parsed) {
    return {JsonError{builder.error().empty() ? std::string("Invalid JSON text") : builder.error()}};
  }
  Value root = builder.takeRoot();
  if (!allowFragments && !root.isArray() && !root.isDictionary()) {
    return {JsonError{"JSON text did not start with array or object and option to allow fragments not set."}};
  }
  return {std::move(root)};
}

}  // namespace trakelle
