/*
 * Turns a Value tree into property list bytes and back. Writing encodes the tree into nodes, then
 * wraps them in an envelope that names the archiver and version; reading checks that envelope
 * first and only then decodes the node under the top key. Arrays, dictionaries and nulls become
 * small dictionaries carrying a class name, while strings, numbers, data and dates stay as they
 * are. An object is a dictionary node under its caller's own class name. Each failure, in either
 * direction, comes back as an empty optional with no reason attached.
 */
#include "platform/data/KeyedArchive.h"

#include <algorithm>

#include "platform/data/PropertyList.h"

namespace trakelle {

namespace {

constexpr std::string_view kArchiverKey = "$archiver";
constexpr std::string_view kArchiverName = "KeyedArchive";
constexpr std::string_view kVersionKey = "$version";
constexpr std::int64_t kVersion = 1;
constexpr std::string_view kTopKey = "$top";
constexpr std::string_view kClassKey = "$class";
constexpr std::string_view kObjectsKey = "$objects";
// Archives come from files another run wrote; a bound keeps a damaged one from
// recursing without end.
constexpr int kMaximumDepth = 256;

// The contents sit one level down under their own key, so an archived dictionary may itself hold a
// key such as "$class" without being mistaken for a node's tag.
Value tagged(std::string_view className, Value objects) {
  Value::Dictionary node;
  node.emplace(std::string(kClassKey), Value(className));
  node.emplace(std::string(kObjectsKey), std::move(objects));
  return Value(std::move(node));
}

// Builds the node for a value by recursion; one element that fails fails the whole tree. For
// example, [1, null] becomes a node with the array class whose objects are 1 and a node with the
// null class. The root is at depth 0, so a value at depth 256 still passes and one at 257 is
// refused.
std::optional<Value> encode(const Value& value, int depth) {
  if (depth > kMaximumDepth) return std::nullopt;
  switch (value.type()) {
    // A property list has no null of its own, so null is written as a node with a class and no
    // objects.
    case Value::Type::Null: {
      Value::Dictionary node;
      node.emplace(std::string(kClassKey), Value(KeyedArchive::kNullClass));
      return Value(std::move(node));
    }
    case Value::Type::Array: {
      Value::Array objects;
      for (const auto& element : *value.getIf<Value::Array>()) {
        auto encoded = encode(element, depth + 1);
        if (!encoded) return std::nullopt;
        objects.push_back(std::move(*encoded));
      }
      return tagged(KeyedArchive::kArrayClass, Value(std::move(objects)));
    }
    case Value::Type::Dictionary: {
      Value::Dictionary objects;
      for (const auto& [key, element] : *value.getIf<Value::Dictionary>()) {
        auto encoded = encode(element, depth + 1);
        if (!encoded) return std::nullopt;
        objects.emplace(key, std::move(*encoded));
      }
      return tagged(KeyedArchive::kDictionaryClass, Value(std::move(objects)));
    }
    // Strings, numbers, data and dates need no tag: the decoder tells their class from the type of
    // the value.
    default: return value;
  }
}

std::optional<Value::Data> wrap(Value top) {
  Value::Dictionary archive;
  archive.emplace(std::string(kArchiverKey), Value(kArchiverName));
  archive.emplace(std::string(kVersionKey), Value(kVersion));
  archive.emplace(std::string(kTopKey), std::move(top));
  auto bytes = toXmlPropertyList(Value(std::move(archive)));
  if (!bytes) return std::nullopt;
  return Value::Data(bytes.bytes()->begin(), bytes.bytes()->end());
}

// Returns a copy of the top node, still encoded, so it outlives the parsed list. A different
// archiver name or version is refused rather than read on a best guess.
std::optional<Value> unwrap(const Value::Data& data) {
  auto parsed = parsePropertyList(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!parsed) return std::nullopt;
  const Value& root = *parsed.value();
  const Value* archiver = root.find(kArchiverKey);
  const Value* version = root.find(kVersionKey);
  const Value* top = root.find(kTopKey);
  const std::string* archiverName = archiver != nullptr ? archiver->getIf<std::string>() : nullptr;
  if (archiverName == nullptr || *archiverName != kArchiverName || version == nullptr ||
      version->asInt64() != kVersion || top == nullptr) {
    return std::nullopt;
  }
  return *top;
}

// Reverses encode. With secure set, the class of each node and leaf it reaches must be in the
// allowed list, so an array of strings needs both the array and the string class; without it the
// list is ignored.
class Decoder {
 public:
  explicit Decoder(std::initializer_list<std::string_view> allowed, bool secure) : allowed_(allowed), secure_(secure) {}

  std::optional<Value> decode(const Value& node, int depth) const {
    if (depth > kMaximumDepth) return std::nullopt;
    switch (node.type()) {
      case Value::Type::String: return admitted(KeyedArchive::kStringClass, node);
      // Booleans count as numbers for the allowed list.
      case Value::Type::Bool:
      case Value::Type::Int64:
      case Value::Type::UInt64:
      case Value::Type::Double: return admitted(KeyedArchive::kNumberClass, node);
      case Value::Type::Data: return admitted(KeyedArchive::kDataClass, node);
      case Value::Type::Date: return admitted(KeyedArchive::kDateClass, node);
      case Value::Type::Dictionary: break;
      // A bare null or array ends here, because encode writes both only as tagged nodes.
      default: return std::nullopt;
    }
    const Value* classValue = node.find(kClassKey);
    const std::string* className = classValue != nullptr ? classValue->getIf<std::string>() : nullptr;
    if (className == nullptr || !isAllowed(*className)) return std::nullopt;
    const Value* objects = node.find(kObjectsKey);
    // Tested before the objects are needed, since a null node has none. The result is an optional
    // holding a null value, which callers can tell from the empty optional of a failure.
    if (*className == KeyedArchive::kNullClass) return Value(nullptr);
    if (*className == KeyedArchive::kArrayClass && objects != nullptr && objects->isArray()) {
      Value::Array out;
      for (const auto& element : *objects->getIf<Value::Array>()) {
        auto decoded = decode(element, depth + 1);
        if (!decoded) return std::nullopt;
        out.push_back(std::move(*decoded));
      }
      return Value(std::move(out));
    }
    if (*className == KeyedArchive::kDictionaryClass && objects != nullptr && objects->isDictionary()) {
      return decodeEntries(*objects, depth);
    }
    return std::nullopt;  // an object: only unarchivedObject reads those
  }

  // Takes the entries without their class tag, so unarchivedObject can use it for a node whose
  // class decode would refuse. Entries count as one level below the depth passed in.
  std::optional<Value> decodeEntries(const Value& objects, int depth) const {
    Value::Dictionary out;
    for (const auto& [key, element] : *objects.getIf<Value::Dictionary>()) {
      auto decoded = decode(element, depth + 1);
      if (!decoded) return std::nullopt;
      out.emplace(key, std::move(*decoded));
    }
    return Value(std::move(out));
  }

 private:
  bool isAllowed(std::string_view className) const {
    return !secure_ || std::find(allowed_.begin(), allowed_.end(), className) != allowed_.end();
  }
  std::optional<Value> admitted(std::string_view className, const Value& node) const {
    if (!isAllowed(className)) return std::nullopt;
    return node;
  }

  // Does not own the names: the list behind it belongs to the caller's expression, so a Decoder
  // must not be kept beyond the call that made it.
  std::initializer_list<std::string_view> allowed_;
  bool secure_;
};

}  // namespace

std::optional<Value::Data> KeyedArchive::archivedData(const Value& root) {
  auto top = encode(root, 0);
  if (!top) return std::nullopt;
  return wrap(std::move(*top));
}

// Encodes the fields as an ordinary dictionary, then puts its objects under the object's class
// name in place of the dictionary class. An empty class name is refused.
std::optional<Value::Data> KeyedArchive::archivedData(const Object& root) {
  auto fields = encode(Value(root.fields), 0);
  if (!fields || root.className.empty()) return std::nullopt;
  return wrap(tagged(root.className, std::move(*fields->find(kObjectsKey))));
}

std::optional<Value> KeyedArchive::unarchivedValue(const Value::Data& data) {
  auto top = unwrap(data);
  if (!top) return std::nullopt;
  return Decoder({}, false).decode(*top, 0);
}

std::optional<Value> KeyedArchive::unarchivedValue(const Value::Data& data,
                                                   std::initializer_list<std::string_view> allowedClasses) {
  auto top = unwrap(data);
  if (!top) return std::nullopt;
  return Decoder(allowedClasses, true).decode(*top, 0);
}

// The top node must carry exactly the requested class name; the fields below it are decoded
// without an allowed list. Starting at depth 0 matches how archivedData counted them.
std::optional<KeyedArchive::Object> KeyedArchive::unarchivedObject(const Value::Data& data,
                                                                   std::string_view className) {
  auto top = unwrap(data);
  if (!top) return std::nullopt;
  const Value* classValue = top->find(kClassKey);
  const Value* objects = top->find(kObjectsKey);
  if (classValue == nullptr || classValue->getIf<std::string>() == nullptr ||
      *classValue->getIf<std::string>() != className || objects == nullptr || !objects->isDictionary()) {
    return std::nullopt;
  }
  auto fields = Decoder({}, false).decodeEntries(*objects, 0);
  if (!fields) return std::nullopt;
  return Object{std::string(className), std::move(*fields->getIf<Value::Dictionary>())};
}

}  // namespace trakelle
