/*
 * Flattens a Value tree depth first into a run of bytes and rebuilds it: a tag byte, then a
 * payload whose length the tag fixes or a leading count gives. Two readers share that form. take()
 * and takeText() rely on their input being what append() wrote, while takeChecked() and
 * takeTextChecked() measure each read against the bytes left and answer nothing when it does not
 * fit. Both consume from the front of the caller's view, so pieces must be read in the order they
 * were written.
 */
#include "platform/data/PackedValue.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace trakelle::PackedValue {
namespace {

// One byte says what follows: the Value's type, with the bool folded in.
enum Tag : std::uint8_t { kNull, kFalse, kTrue, kInt64, kUInt64, kDouble, kString, kData, kDate, kArray, kDictionary };

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC 02, and
// anything below 128, zero included, takes one byte.
void appendSize(std::size_t n, std::string& out) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Undoes appendSize(): AC 02 gives 0x2C | (2 << 7) = 300. Only a byte with a clear high bit ends
// the loop, so a complete size must be at the front.
std::size_t takeSize(std::string_view& in) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return n;
  }
}

// Copies the value as it lies in memory, so the byte order is the machine's own and a double keeps
// its exact bits.
template <class T>
void appendRaw(T v, std::string& out) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

template <class T>
T takeRaw(std::string_view& in) {
  // Copied out rather than read through a cast pointer, because a packed number can start at any
  // address, aligned or not.
  T v;
  std::memcpy(&v, in.data(), sizeof(T));
  in.remove_prefix(sizeof(T));
  return v;
}

void appendTag(Tag tag, std::string& out) { out.push_back(static_cast<char>(tag)); }

}  // namespace

void appendText(std::string_view text, std::string& out) {
  appendSize(text.size(), out);
  out.append(text);
}

// The result points into the buffer behind `in` and is valid only as long as that buffer; take()
// copies it into the Value for that reason.
std::string_view takeText(std::string_view& in) {
  const std::size_t n = takeSize(in);
  const std::string_view text = in.substr(0, n);
  in.remove_prefix(n);
  return text;
}

// {"a": true} becomes 0A 01 61 02: the dictionary tag, one entry, a key of length 1, "a", and the
// true tag. Nesting is not limited here, but takeChecked() refuses a tree that goes past
// kMaxCheckedDepth.
void append(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::Type::Null: appendTag(kNull, out); return;
    case Value::Type::Bool: appendTag(*value.getIf<bool>() ? kTrue : kFalse, out); return;
    case Value::Type::Int64:
      appendTag(kInt64, out);
      appendRaw(*value.getIf<std::int64_t>(), out);
      return;
    case Value::Type::UInt64:
      appendTag(kUInt64, out);
      appendRaw(*value.getIf<std::uint64_t>(), out);
      return;
    case Value::Type::Double:
      appendTag(kDouble, out);
      appendRaw(*value.getIf<double>(), out);
      return;
    case Value::Type::String:
      appendTag(kString, out);
      appendText(*value.getIf<std::string>(), out);
      return;
    case Value::Type::Data: {
      const auto& data = *value.getIf<Value::Data>();
      appendTag(kData, out);
      appendText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), out);
      return;
    }
    case Value::Type::Date:
      appendTag(kDate, out);
      appendRaw(value.getIf<Value::Date>()->secondsSince1970, out);
      return;
    case Value::Type::Array: {
      const auto& array = *value.getIf<Value::Array>();
      appendTag(kArray, out);
      appendSize(array.size(), out);
      for (const auto& element : array) append(element, out);
      return;
    }
    case Value::Type::Dictionary: {
      const auto& dictionary = *value.getIf<Value::Dictionary>();
      appendTag(kDictionary, out);
      appendSize(dictionary.size(), out);
      for (const auto& [key, element] : dictionary) {
        appendText(key, out);
        append(element, out);
      }
      return;
    }
  }
}

Value take(std::string_view& in) {
  const auto tag = static_cast<Tag>(in.front());
  in.remove_prefix(1);
  switch (tag) {
    case kNull: return Value(nullptr);
    case kFalse: return Value(false);
    case kTrue: return Value(true);
    case kInt64: return Value(takeRaw<std::int64_t>(in));
    case kUInt64: return Value(takeRaw<std::uint64_t>(in));
    case kDouble: return Value(takeRaw<double>(in));
    case kString: return Value(std::string(takeText(in)));
    case kData: return Value::data(takeText(in));
    case kDate: return Value::date(takeRaw<double>(in));
    case kArray: {
      // Parentheses pick the constructor that makes that many elements, which the loop then fills
      // in written order.
      Value::Array array(takeSize(in));
      for (auto& element : array) element = take(in);
      return Value(std::move(array));
    }
    case kDictionary: {
      Value::Dictionary dictionary;
      // Written in key order, so each entry goes in at the end.
      for (std::size_t n = takeSize(in); n > 0; --n) {
        // The key is read in a statement of its own: as arguments of one call, key and value could
        // be read in either order.
        std::string key(takeText(in));
        dictionary.emplace_hint(dictionary.end(), std::move(key), take(in));
      }
      return Value(std::move(dictionary));
    }
  }
  return Value(nullptr);
}

namespace {

// Bounds the recursion, and so the stack. The root is at depth 0 and 512 still passes.
constexpr int kMaxCheckedDepth = 512;

std::optional<std::size_t> takeSizeChecked(std::string_view& in) {
  std::size_t n = 0;
  // Ten bytes at most, with shifts 0 to 63; a longer run is refused before a shift could reach the
  // width of the type.
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return n;
  }
  return std::nullopt;
}

template <class T>
std::optional<T> takeRawChecked(std::string_view& in) {
  if (in.size() < sizeof(T)) return std::nullopt;
  return takeRaw<T>(in);
}

std::optional<Value> takeChecked(std::string_view& in, int depth) {
  if (in.empty() || depth > kMaxCheckedDepth) return std::nullopt;
  // Kept as a plain number, since the byte may match no Tag; those values end in the default case.
  const auto tag = static_cast<std::uint8_t>(in.front());
  in.remove_prefix(1);
  switch (tag) {
    case kNull: return Value(nullptr);
    case kFalse: return Value(false);
    case kTrue: return Value(true);
    case kInt64:
      if (auto v = takeRawChecked<std::int64_t>(in)) return Value(*v);
      return std::nullopt;
    case kUInt64:
      if (auto v = takeRawChecked<std::uint64_t>(in)) return Value(*v);
      return std::nullopt;
    case kDouble:
      if (auto v = takeRawChecked<double>(in)) return Value(*v);
      return std::nullopt;
    case kString:
      if (auto text = takeTextChecked(in)) return Value(std::string(*text));
      return std::nullopt;
    case kData:
      if (auto text = takeTextChecked(in)) return Value::data(*text);
      return std::nullopt;
    case kDate:
      if (auto v = takeRawChecked<double>(in)) return Value::date(*v);
      return std::nullopt;
    case kArray: {
      const auto n = takeSizeChecked(in);
      // Every element takes a byte at least: a count beyond what is left is a lie.
      if (!n || *n > in.size()) return std::nullopt;
      Value::Array array;
      // Reserving is bounded by the check above: a count of 1000 with three bytes left is refused
      // before any memory is asked for.
      array.reserve(*n);
      for (std::size_t i = 0; i < *n; ++i) {
        auto element = takeChecked(in, depth + 1);
        if (!element) return std::nullopt;
        array.push_back(std::move(*element));
      }
      return Value(std::move(array));
    }
    case kDictionary: {
      const auto n = takeSizeChecked(in);
      if (!n || *n > in.size()) return std::nullopt;
      Value::Dictionary dictionary;
      for (std::size_t i = 0; i < *n; ++i) {
        const auto key = takeTextChecked(in);
        if (!key) return std::nullopt;
        auto element = takeChecked(in, depth + 1);
        if (!element) return std::nullopt;
        // Keys come in order, each once: anything else was not written by append().
        if (!dictionary.empty() && !(std::string_view(dictionary.rbegin()->first) < *key)) return std::nullopt;
        // The order check has shown this key to be greater than those already held, so the hint is
        // exact and no duplicate gets here, which emplace_hint would drop silently.
        dictionary.emplace_hint(dictionary.end(), std::string(*key), std::move(*element));
      }
      return Value(std::move(dictionary));
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string_view> takeTextChecked(std::string_view& in) {
  const auto n = takeSizeChecked(in);
  // Tested before the cut because substr() would quietly shorten the text and remove_prefix() must
  // not go past the end.
  if (!n || *n > in.size()) return std::nullopt;
  const std::string_view text = in.substr(0, *n);
  in.remove_prefix(*n);
  return text;
}

// Bytes after the value are left in `in`, so a caller expecting a single value has to test that it
// is empty. After a failure `in` may already have moved part of the way.
std::optional<Value> takeChecked(std::string_view& in) { return takeChecked(in, 0); }

}  // namespace trakelle::PackedValue
