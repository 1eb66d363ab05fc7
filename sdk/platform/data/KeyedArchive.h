#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/Value.h"

namespace trakelle {

// The platform's keyed archives: a value tree, or an object of one of the app's own
// classes, as self-describing property-list bytes. Unlike a bare property list an archive
// keeps null placeholders, and every container records its class, so a decoder can admit
// only the classes it expects.
//
// Layout: {"$archiver": "KeyedArchive", "$version": 1, "$top": node}, where a node is a
// string, number, boolean, data or date as itself, and otherwise
// {"$class": "NSNull"}, {"$class": "NSArray", "$objects": [node…]},
// {"$class": "NSDictionary", "$objects": {key: node…}} or
// {"$class": <class name>, "$objects": {field: node…}} for an object.
class KeyedArchive {
 public:
  // An object of the app's own class: its name and its coded fields.
  struct Object {
    std::string className;
    Value::Dictionary fields;
    friend bool operator==(const Object&, const Object&) = default;
  };

  static constexpr std::string_view kDictionaryClass = "NSDictionary";
  static constexpr std::string_view kArrayClass = "NSArray";
  static constexpr std::string_view kStringClass = "NSString";
  static constexpr std::string_view kNumberClass = "NSNumber";  // booleans too
  static constexpr std::string_view kNullClass = "NSNull";
  static constexpr std::string_view kDataClass = "NSData";
  static constexpr std::string_view kDateClass = "NSDate";

  // Nothing when the tree has no archived form (text that is not UTF-8, a date out of
  // range, a tree nested too deep).
  static std::optional<Value::Data> archivedData(const Value& root);
  static std::optional<Value::Data> archivedData(const Object& root);

  // Any tree the archive holds; nothing for bytes that are not such an archive or that
  // hold an object.
  static std::optional<Value> unarchivedValue(const Value::Data& data);
  // Secure decoding: nothing unless every node's class is one of `allowedClasses`.
  static std::optional<Value> unarchivedValue(const Value::Data& data,
                                              std::initializer_list<std::string_view> allowedClasses);
  // The object, when the archive's root is an object of that class.
  static std::optional<Object> unarchivedObject(const Value::Data& data, std::string_view className);
};

}  // namespace trakelle
