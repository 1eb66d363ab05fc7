#include "platform/data/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace trakelle {

namespace {

// libplist counts dates from 2001-01-01, the platform's reference date.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// Bounds the recursion of encode, decode and write, and is the limit shapeError hands to its
// checks. The root is at depth 0, so a leaf may sit inside 512 containers but not inside 513.
constexpr int kMaxDepth = 512;

// Freeing a node frees the tree below it, so a PlistPtr must hold a root, or a node that has no
// parent yet.
struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct XmlBufferFree {
  void operator()(char* buffer) const { plist_to_xml_free(buffer); }
};
using XmlBuffer = std::unique_ptr<char, XmlBufferFree>;

struct CFree {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, CFree>;

struct BinaryBufferFree {
  void operator()(char* buffer) const { plist_to_bin_free(buffer); }
};
using BinaryBuffer = std::unique_ptr<char, BinaryBufferFree>;

// Seconds since 2001 of a date node. libplist 2.2 hands a date out only as 32-bit seconds,
// which wrap outside about 1933 to 2069; the node keeps a 64-bit float, and its binary
// form (header, then the date object: marker 0x33 and the big-endian float) carries it
// as it is. Nothing for a date that is not a finite number: no instant to give, and the
// 32-bit accessor would turn it into a wrong one without a word.
std::optional<double> dateSince2001(plist_t node) {
  char* raw = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &raw, &length);
  const BinaryBuffer buffer(raw);
  constexpr std::size_t kObject = 8;  // after "bplist00"
  if (raw != nullptr && length >= kObject + 9 && static_cast<unsigned char>(raw[kObject]) == 0x33) {
    std::uint64_t bits = 0;
    for (std::size_t i = 1; i <= 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(raw[kObject + i]);
    double seconds = 0;
    std::memcpy(&seconds, &bits, sizeof seconds);
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
  }
  std::int32_t seconds = 0, microseconds = 0;
  plist_get_date_val(node, &seconds, &microseconds);
  return seconds + microseconds / 1e6;
}

// Nothing when libplist hands back no buffer. The text is copied by its reported length, and the
// buffer goes back through libplist's own free function.
std::optional<std::string> xmlOf(plist_t node) {
  char* raw = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &raw, &length);
  XmlBuffer xml(raw);
  if (!xml) return std::nullopt;
  return std::string(xml.get(), length);
}

// libplist 2.2 writes every integer node it creates as signed; one above the signed range
// only comes out unsigned when the parser made it, so let the parser make it.
PlistPtr newLargeUnsigned(std::uint64_t n) {
  // The smallest number that comes here is 9223372036854775808, one above the signed maximum. If
  // the parser refuses the text, node stays null and encode() reports the error.
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><integer>" +
                          std::to_string(n) + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  return PlistPtr(node);
}

struct Encoder {
  std::string error;

  PlistPtr fail(std::string message) {
    // The first message wins, so a later failure cannot replace the original reason.
    if (error.empty()) error = std::move(message);
    return nullptr;
  }

  PlistPtr encode(const Value& value, int depth) {
    if (depth > kMaxDepth) return fail("Property list nested too deeply");
    switch (value.type()) {
      case Value::Type::Null: return fail("Property lists cannot hold a null value");
      case Value::Type::Bool: return PlistPtr(plist_new_bool(*value.getIf<bool>() ? 1 : 0));
      case Value::Type::Int64:
        return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*value.getIf<std::int64_t>())));
      case Value::Type::UInt64: {
        const auto n = *value.getIf<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return PlistPtr(plist_new_uint(n));
        }
        auto node = newLargeUnsigned(n);
        return node ? std::move(node) : fail("Cannot encode integer " + std::to_string(n));
      }
      case Value::Type::Double: return PlistPtr(plist_new_real(*value.getIf<double>()));
      case Value::Type::String: {
        const auto& s = *value.getIf<std::string>();
        if (s.find('\0') != std::string::npos) return fail("Property list strings cannot hold NUL characters");
        if (!isValidUtf8(s)) return fail("Property list strings must be UTF-8");
        return PlistPtr(plist_new_string(s.c_str()));
      }
      case Value::Type::Data: {
        const auto& data = *value.getIf<Value::Data>();
        return PlistPtr(plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
      }
      case Value::Type::Date: {
        const double since2001 = std::floor(value.getIf<Value::Date>()->secondsSince1970 - kSecondsFrom1970To2001);
        if (!(since2001 >= std::numeric_limits<std::int32_t>::min() &&
              since2001 <= std::numeric_limits<std::int32_t>::max())) {
          return fail("Date outside the range property lists can hold");
        }
        return PlistPtr(plist_new_date(static_cast<std::int32_t>(since2001), 0));
      }
      case Value::Type::Array: {
        PlistPtr array(plist_new_array());
        for (const auto& element : *value.getIf<Value::Array>()) {
          auto child = encode(element, depth + 1);
          if (!child) return nullptr;
          plist_array_append_item(array.get(), child.release());
        }
        return array;
      }
      case Value::Type::Dictionary: {
        PlistPtr dictionary(plist_new_dict());
        for (const auto& [key, element] : *value.getIf<Value::Dictionary>()) {
          if (key.find('\0') != std::string::npos) return fail("Property list keys cannot hold NUL characters");
          if (!isValidUtf8(key)) return fail("Property list keys must be UTF-8");
          auto child = encode(element, depth + 1);
          if (!child) return nullptr;
          plist_dict_set_item(dictionary.get(), key.c_str(), child.release());
        }
        return dictionary;
      }
    }
    return fail("Unknown value type");
  }
};

// libplist 2.2 keeps the sign of an integer to itself; its XML text tells.
bool isNegativeInteger(plist_t node) {
  // The copy stands alone without the original's parent or siblings, so the XML holds just this
  // integer and a minus sign found there can only be its own. If copying or writing fails, the
  // answer is false and the number is taken as unsigned.
  PlistPtr copy(plist_copy(node));
  const auto xml = copy ? xmlOf(copy.get()) : std::nullopt;
  return xml && xml->find("<integer>-") != std::string::npos;
}

struct Decoder {
  std::string error;

  std::optional<Value> fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return std::nullopt;
  }

  std::optional<Value> decode(plist_t node, int depth) {
    if (depth > kMaxDepth) return fail("Property list nested too deeply");
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
      }
      case PLIST_UINT: {
        std::uint64_t n = 0;
        plist_get_uint_val(node, &n);
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) || isNegativeInteger(node)) {
          return Value(static_cast<std::int64_t>(n));
        }
        return Value(n);
      }
      case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
      }
      case PLIST_STRING:
      case PLIST_KEY: {
        std::uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        return Value(std::string(s != nullptr ? s : "", s != nullptr ? length : 0));
      }
      case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
        return Value(bytes != nullptr ? Value::Data(begin, begin + length) : Value::Data{});
      }
      case PLIST_DATE: {
        const auto since2001 = dateSince2001(node);
        if (!since2001) return fail("Date that is not a finite number");
        return Value::date(kSecondsFrom1970To2001 + *since2001);
      }
      case PLIST_UID: {
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        return Value(Value::Dictionary{{"CF$UID", Value(uid)}});
      }
      case PLIST_ARRAY: {
        Value::Array array;
        const std::uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          auto element = decode(plist_array_get_item(node, i), depth + 1);
          if (!element) return std::nullopt;
          array.push_back(std::move(*element));
        }
        return Value(std::move(array));
      }
      case PLIST_DICT: {
        Value::Dictionary dictionary;
        plist_dict_iter raw = nullptr;
        plist_dict_new_iter(node, &raw);
        std::unique_ptr<void, decltype(&std::free)> iter(raw, &std::free);
        while (iter) {
          // The key is read only once it is known to be text: libplist's binary reader
          // lets any object stand as a key, and its key reader aborts the process on one
          // that is not.
          plist_t item = nullptr;
          plist_dict_next_item(node, iter.get(), nullptr, &item);
          if (!item) break;
          const plist_t keyNode = plist_dict_item_get_key(item);
          const plist_type keyType = keyNode ? plist_get_node_type(keyNode) : PLIST_NONE;
          if (keyType != PLIST_KEY && keyType != PLIST_STRING) return fail("Dictionary key is not a string");
          char* rawKey = nullptr;
          if (keyType == PLIST_KEY) {
            plist_get_key_val(keyNode, &rawKey);
          } else {
            plist_get_string_val(keyNode, &rawKey);
          }
          CString key(rawKey);
          if (!key) break;
          auto element = decode(item, depth + 1);
          if (!element) return std::nullopt;
          dictionary.insert_or_assign(std::string(key.get()), std::move(*element));
        }
        return Value(std::move(dictionary));
      }
      case PLIST_NONE: break;
    }
    return fail("Unsupported property list node");
  }
};

// libplist parses, copies and frees recursively, one stack frame a level: a file nested a
// few hundred thousand levels deep would overflow the stack inside it. So the nesting is
// measured on the raw bytes first, without recursion, and such a file never reaches it.

// The number of container levels an XML property list opens, or nothing when it goes past
// `limit`. Only <array> and <dict> nest; comments,
// processing instructions, declarations and CDATA are skipped so that text inside them
// cannot count.
// Whether the text of an <integer> element is a whole number that fits 64 bits, signed or
// not ("0x" hexadecimal too). libplist reads "1e3" as 1 and clamps one out of range to the
// nearest bound, each without an error.
bool isIntegerText(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  return !negative || magnitude <= std::uint64_t{1} << 63;
}

// With `badInteger`, also answers there whether an <integer> element holds text that
// isIntegerText refuses.
std::optional<int> xmlNesting(std::string_view xml, int limit, bool* badInteger = nullptr) {
  int depth = 0;
  int deepest = 0;
  std::size_t i = 0;
  const auto skipPast = [&](std::string_view terminator) {
    const auto end = xml.find(terminator, i);
    i = end == std::string_view::npos ? xml.size() : end + terminator.size();
  };
  const auto nameAt = [&](std::size_t at) {
    std::size_t end = at;
    while (end < xml.size() && (std::isalnum(static_cast<unsigned char>(xml[end])) != 0)) ++end;
    return xml.substr(at, end - at);
  };
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>");
    } else if (rest.starts_with("<?")) {
      skipPast("?>");
    } else if (rest.starts_with("<!")) {
      skipPast(">");
    } else if (rest.starts_with("</")) {
      const auto name = nameAt(i + 2);
      if (name == "array" || name == "dict") {
        depth = std::max(depth - 1, 0);  // a stray close is the parser's to refuse
      }
      skipPast(">");
    } else {
      const auto name = nameAt(i + 1);
      const auto close = xml.find('>', i);
      if (close == std::string_view::npos) break;
      const bool selfClosing = close > i && xml[close - 1] == '/';
      if ((name == "array" || name == "dict") && !selfClosing) {
        if (++depth > limit) return std::nullopt;
        deepest = std::max(deepest, depth);
      }
      if (name == "integer" && !selfClosing && badInteger != nullptr) {
        // Plain text up to the closing tag; anything else inside is libplist's to judge.
        const auto next = xml.find('<', close + 1);
        if (next != std::string_view::npos && xml.substr(next).starts_with("</integer") &&
            !isIntegerText(xml.substr(close + 1, next - close - 1))) {
          *badInteger = true;
        }
      }
      i = close + 1;
    }
  }
  return deepest;
}

// The binary form: a trailer says where the offset table is and which object is the root;
// arrays, sets and dictionaries hold references to other objects. References may be
// shared or even loop, so the walk keeps, per object, the height below it, and refuses a
// loop, a reference out of range, more levels than `limit`, or a tree that would unfold
// into more than kMaxBinaryNodes nodes (libplist copies every shared object).
constexpr std::uint64_t kMaxBinaryNodes = 1u << 20;

class BinaryShape {
 public:
  explicit BinaryShape(std::string_view bytes) : bytes_(bytes) {}

  // Empty when the list is within the limits, else the reason.
  std::string check(int limit) {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    // Below this size the subtraction for the trailer's position would wrap around.
    if (bytes_.size() < kHeader + kTrailer) return "Not a property list";
    const std::size_t trailer = bytes_.size() - kTrailer;
    offsetSize_ = static_cast<unsigned char>(bytes_[trailer + 6]);
    refSize_ = static_cast<unsigned char>(bytes_[trailer + 7]);
    const auto count = bigEndian(trailer + 8, 8);
    const auto root = bigEndian(trailer + 16, 8);
    tableOffset_ = bigEndian(trailer + 24, 8);
    // The order matters: the widths are known to be non-zero before the division, and each
    // optional is tested before it is read. Dividing the room by offsetSize_ avoids a product that
    // could overflow: with the trailer at 100, the table at 60 and 2-byte offsets, at most 20
    // objects fit.
    if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8 || !count || !root || !tableOffset_ ||
        *count == 0 || *root >= *count || *tableOffset_ < kHeader || *tableOffset_ > trailer ||
        *count > (trailer - *tableOffset_) / offsetSize_) {
      return "Not a property list";
    }
    count_ = *count;
    return walk(*root, limit);
  }

 private:
  // Marks an object that is still on the walk's stack. It cannot clash with a finished object's
  // value, which is a small index plus one.
  static constexpr std::uint64_t kInProgress = std::numeric_limits<std::uint64_t>::max();

  struct Facts {
    std::uint32_t height = 0;  // container levels from this object down
    std::uint64_t nodes = 0;   // nodes of the unfolded subtree
  };
  // One object being visited; `next` is the position of the child to look at when the walk comes
  // back to it.
  struct Frame {
    std::uint64_t object;
    std::vector<std::uint64_t> children;
    bool container = false;
    std::size_t next = 0;
  };

  std::optional<std::uint64_t> bigEndian(std::size_t at, std::size_t size) const {
    // Compares against the room left after `at` instead of adding at + size, which could wrap. The
    // bytes 01 2C read as 300.
    if (at > bytes_.size() || size > bytes_.size() - at) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < size; ++k) value = (value << 8) | static_cast<unsigned char>(bytes_[at + k]);
    return value;
  }

  // The references of a container object; nothing for malformed ones, none for leaves.
  std::optional<std::vector<std::uint64_t>> childrenOf(std::uint64_t object, bool& container) const {
    // The root and each child are checked to be below count_, and check() made sure that many
    // entries fit before the trailer, so this position stays inside the table.
    const auto offset = bigEndian(static_cast<std::size_t>(*tableOffset_ + object * offsetSize_), offsetSize_);
    if (!offset || *offset >= bytes_.size()) return std::nullopt;
    std::size_t at = static_cast<std::size_t>(*offset);
    const auto marker = static_cast<unsigned char>(bytes_[at++]);
    const unsigned kind = marker >> 4;
    container = kind == 0xA || kind == 0xC || kind == 0xD;
    if (!container) return std::vector<std::uint64_t>{};
    std::uint64_t length = marker & 0x0F;
    // A low half of F means the length follows as an integer object, whose marker's low half gives
    // its size as a power of two, at most 8 bytes here. D F, then 10 14, is a dictionary of 20
    // pairs and so 40 references.
    if (length == 0x0F) {
      if (at >= bytes_.size()) return std::nullopt;
      const auto lengthMarker = static_cast<unsigned char>(bytes_[at++]);
      if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0x0F) > 3) return std::nullopt;
      const std::size_t size = std::size_t{1} << (lengthMarker & 0x0F);
      const auto extended = bigEndian(at, size);
      if (!extended) return std::nullopt;
      length = *extended;
      at += size;
    }
    const std::uint64_t references = kind == 0xD ? length * 2 : length;
    // The length is checked by itself as well, because doubling can wrap: 2^63 pairs would give 0
    // references and pass the second test alone. This also bounds the reserve below by the size of
    // the input.
    if (length > bytes_.size() || references > (bytes_.size() - at) / refSize_) return std::nullopt;
    std::vector<std::uint64_t> children;
    children.reserve(static_cast<std::size_t>(references));
    for (std::uint64_t k = 0; k < references; ++k) {
      const auto child = bigEndian(at + static_cast<std::size_t>(k) * refSize_, refSize_);
      if (!child || *child >= count_) return std::nullopt;
      children.push_back(*child);
    }
    // A dictionary's keys come first. libplist takes any object as a key and aborts the
    // process when it reads one back that is not text, or text holding a NUL.
    if (kind == 0xD) {
      for (std::uint64_t k = 0; k < length; ++k) {
        if (!isTextKey(children[static_cast<std::size_t>(k)])) return std::nullopt;
      }
    }
    return children;
  }

  // An ASCII or UTF-16 string object without a NUL character.
  bool isTextKey(std::uint64_t object) const {
    const auto offset = bigEndian(static_cast<std::size_t>(*tableOffset_ + object * offsetSize_), offsetSize_);
    if (!offset || *offset >= bytes_.size()) return false;
    std::size_t at = static_cast<std::size_t>(*offset);
    const auto marker = static_cast<unsigned char>(bytes_[at++]);
    const unsigned kind = marker >> 4;
    if (kind != 0x5 && kind != 0x6) return false;
    std::uint64_t length = marker & 0x0F;
    if (length == 0x0F) {
      if (at >= bytes_.size()) return false;
      const auto lengthMarker = static_cast<unsigned char>(bytes_[at++]);
      if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0x0F) > 3) return false;
      const std::size_t size = std::size_t{1} << (lengthMarker & 0x0F);
      const auto extended = bigEndian(at, size);
      if (!extended) return false;
      length = *extended;
      at += size;
    }
    // A UTF-16 length counts two-byte units, so the bytes are tested in pairs: 00 41 is a letter,
    // and only 00 00 is a NUL. An empty string passes.
    const std::size_t unit = kind == 0x6 ? 2 : 1;
    if (length > (bytes_.size() - at) / unit) return false;
    for (std::size_t k = 0; k < length; ++k) {
      const std::size_t start = at + k * unit;
      if (std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(start),
                      bytes_.begin() + static_cast<std::ptrdiff_t>(start + unit), [](char c) { return c == '\0'; })) {
        return false;
      }
    }
    return true;
  }

  // Walks depth first with its own stack instead of recursion, so deep input cannot exhaust the
  // call stack. Each object is entered once; its facts are stored when its children are done and
  // reused wherever it is referenced again.
  std::string walk(std::uint64_t root, int limit) {
    std::unordered_map<std::uint64_t, std::uint64_t> state;  // object -> kInProgress or 1 + index in facts_
    std::vector<Frame> stack;
    const auto enter = [&](std::uint64_t object) -> std::string {
      bool container = false;
      auto children = childrenOf(object, container);
      if (!children) return "Not a property list";
      // The stack holds the ancestors of the new object, and those are containers, since leaves
      // have no children. With 512 of them a leaf still fits, but another container would be level
      // 513.
      if (stack.size() >= static_cast<std::size_t>(limit) && container) return "Property list nested too deeply";
      state[object] = kInProgress;
      stack.push_back(Frame{object, std::move(*children), container});
      return {};
    };
    if (auto error = enter(root); !error.empty()) return error;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.children.size()) {
        // `next` moves on before enter() runs, because enter() pushes onto the stack and may move
        // the frames, leaving `top` dangling. The continue below fetches it afresh.
        const std::uint64_t child = top.children[top.next++];
        const auto found = state.find(child);
        if (found == state.end()) {
          if (auto error = enter(child); !error.empty()) return error;
        } else if (found->second == kInProgress) {
          return "Property list refers to itself";
        }
        continue;
      }
      // All children known: this object's facts follow from theirs.
      Facts facts;
      facts.nodes = 1;
      for (const auto child : top.children) {
        const Facts& below = facts_[state[child] - 1];
        facts.height = std::max(facts.height, below.height);
        // A shared child counts once per reference, as libplist would copy it. Arrays of ten
        // references each to the next, six levels over one leaf, are 7 objects but unfold to
        // 1111111 nodes and are refused. Checking at each step keeps the sum far from overflow.
        facts.nodes += below.nodes;
        if (facts.nodes > kMaxBinaryNodes) return "Property list too large";
      }
      if (top.container) ++facts.height;
      // Needed besides the check in enter(): a finished object reached again through a longer path
      // is not entered again, so its depth shows only in the heights added up here.
      if (facts.height > static_cast<std::uint32_t>(limit)) return "Property list nested too deeply";
      facts_.push_back(facts);
      state[top.object] = facts_.size();
      stack.pop_back();
    }
    return {};
  }

  std::string_view bytes_;
  std::size_t offsetSize_ = 0;
  std::size_t refSize_ = 0;
  std::optional<std::uint64_t> tableOffset_;
  std::uint64_t count_ = 0;
  std::vector<Facts> facts_;
};

// Writes the XML libplist writes, byte for byte, straight from the value: no tree of
// nodes to build and free, which was most of the cost of caching a request. Kinds it
// leaves to libplist (data, dates, reals that are not finite and non-zero) make it give up
// with `handOver`, and the caller takes the libplist road for the whole document.
class DirectXmlWriter {
 public:
  std::string error;
  // Tells the two kinds of false apart: when set, the value is merely not for this writer and
  // `error` stays empty.
  bool handOver = false;

  bool writeDocument(const Value& value, std::string& out) {
    out.append(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n");
    if (!write(value, 0, out)) return false;
    out.append("</plist>\n");
    return true;
  }

 private:
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  static void indent(int depth, std::string& out) { out.append(static_cast<std::size_t>(depth), '\t'); }

  // Copies unescaped stretches whole and puts an entity between them. For "a<b" it appends "a" and
  // "&lt;", then "b" after the loop. The `continue` in the switch belongs to the loop, so ordinary
  // characters skip the append.
  static void escaped(std::string_view text, std::string& out) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char* entity = nullptr;
      switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        default: continue;
      }
      out.append(text, start, i - start).append(entity);
      start = i + 1;
    }
    out.append(text, start, std::string_view::npos);
  }

  // `what` names the offender in the message, "strings" or "keys", which gives the same wording as
  // Encoder. An error therefore reads the same whichever road a document takes.
  bool text(std::string_view value, const char* what, std::string& out) {
    if (value.find('\0') != std::string_view::npos) {
      return fail(std::string("Property list ") + what + " cannot hold NUL characters");
    }
    if (!isValidUtf8(value)) return fail(std::string("Property list ") + what + " must be UTF-8");
    escaped(value, out);
    return true;
  }

  bool write(const Value& value, int depth, std::string& out) {
    if (depth > kMaxDepth) return fail("Property list nested too deeply");
    switch (value.type()) {
      case Value::Type::Null: return fail("Property lists cannot hold a null value");
      case Value::Type::Bool:
        indent(depth, out);
        out.append(*value.getIf<bool>() ? "<true/>\n" : "<false/>\n");
        return true;
      case Value::Type::Int64:
        indent(depth, out);
        out.append("<integer>").append(std::to_string(*value.getIf<std::int64_t>())).append("</integer>\n");
        return true;
      case Value::Type::UInt64:
        indent(depth, out);
        out.append("<integer>").append(std::to_string(*value.getIf<std::uint64_t>())).append("</integer>\n");
        return true;
      case Value::Type::Double: {
        const double number = *value.getIf<double>();
        if (!std::isfinite(number)) {
          handOver = true;
          return false;
        }
        char digits[32];
        if (number == 0) {
          std::snprintf(digits, sizeof digits, "0.0");
        } else {
          std::snprintf(digits, sizeof digits, "%.17g", number);
        }
        indent(depth, out);
        out.append("<real>").append(digits).append("</real>\n");
        return true;
      }
      case Value::Type::String:
        indent(depth, out);
        out.append("<string>");
        if (!text(*value.getIf<std::string>(), "strings", out)) return false;
        out.append("</string>\n");
        return true;
      case Value::Type::Data:
      case Value::Type::Date: handOver = true; return false;
      case Value::Type::Array: {
        const auto& array = *value.getIf<Value::Array>();
        indent(depth, out);
        if (array.empty()) {
          out.append("<array/>\n");
          return true;
        }
        out.append("<array>\n");
        for (const auto& element : array) {
          if (!write(element, depth + 1, out)) return false;
        }
        indent(depth, out);
        out.append("</array>\n");
        return true;
      }
      case Value::Type::Dictionary: {
        const auto& dictionary = *value.getIf<Value::Dictionary>();
        indent(depth, out);
        if (dictionary.empty()) {
          out.append("<dict/>\n");
          return true;
        }
        out.append("<dict>\n");
        for (const auto& [key, element] : dictionary) {
          indent(depth + 1, out);
          out.append("<key>");
          if (!text(key, "keys", out)) return false;
          out.append("</key>\n");
          if (!write(element, depth + 1, out)) return false;
        }
        indent(depth, out);
        out.append("</dict>\n");
        return true;
      }
    }
    return fail("Unknown value type");
  }
};

// Empty when libplist may be given the bytes; otherwise why not.
std::string shapeError(std::string_view bytes) {
  constexpr std::string_view kBinaryMagic = "bplist00";
  if (bytes.starts_with(kBinaryMagic)) return BinaryShape(bytes).check(kMaxDepth);
  // XML has no NUL character; libplist would carry one into a key and abort on reading it.
  if (bytes.find('\0') != std::string_view::npos) return "Not a property list";
  bool badInteger = false;
  if (!xmlNesting(bytes, kMaxDepth, &badInteger)) return "Property list nested too deeply";
  if (badInteger) return "Integer that is not a whole number in range";
  return {};
}

}  // namespace

PropertyListBytesResult toXmlPropertyList(const Value& value) {
  DirectXmlWriter writer;
  std::string xml;
  xml.reserve(4096);
  if (writer.writeDocument(value, xml)) return {std::move(xml)};
  // A real error ends here, since libplist's road would refuse the same value; only a hand-over
  // starts again, with the partial text dropped.
  if (!writer.handOver) return {PropertyListError{writer.error}};
  return toXmlPropertyListThroughLibplist(value);
}

PropertyListBytesResult toXmlPropertyListThroughLibplist(const Value& value) {
  Encoder encoder;
  auto root = encoder.encode(value, 0);
  if (!root) return {PropertyListError{encoder.error}};
  auto xml = xmlOf(root.get());
  if (!xml) return {PropertyListError{"Property list could not be written"}};
  return {std::move(*xml)};
}

PropertyListValueResult parsePropertyList(std::string_view bytes) {
  // libplist takes the length as 32 bits, so a longer input would be cut by the cast below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return {PropertyListError{"Not a property list"}};
  }
  // Must come before plist_from_memory, which recurses over the nesting that this check bounds.
  if (auto error = shapeError(bytes); !error.empty()) return {PropertyListError{std::move(error)}};
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (!root) return {PropertyListError{"Not a property list"}};
  Decoder decoder;
  auto value = decoder.decode(root.get(), 0);
  if (!value) return {PropertyListError{decoder.error}};
  return {std::move(*value)};
}

}  // namespace trakelle
