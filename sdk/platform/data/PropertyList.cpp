#include "platform/data/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

namespace trakelle {

namespace {

// libplist counts dates from 2001-01-01, the platform's reference date.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
constexpr int kMaxDepth = 512;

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
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><integer>" +
                          std::to_string(n) + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
  return PlistPtr(node);
}

struct Encoder {
  std::string error;

  PlistPtr fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return nullptr;
  }

  PlistPtr encode(const Value& value, int depth) {
    if (depth > kMaxDepth) return fail("Property list nested too deeply");
    switch (value.type()) {
      case Value::Type::Null: return fail("Property lists cannot hold a null value");
      case Value::Type::Bool: return PlistPtr(plist_new_bool(*value.getIf<bool>() ? 1 : 0));
      case Value::Type::Int64: return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*value.getIf<std::int64_t>())));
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
        std::int32_t seconds = 0, microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return Value::date(kSecondsFrom1970To2001 + seconds + microseconds / 1e6);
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
          char* rawKey = nullptr;
          plist_t item = nullptr;
          plist_dict_next_item(node, iter.get(), &rawKey, &item);
          CString key(rawKey);
          if (!key || !item) break;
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

}  // namespace

PropertyListBytesResult toXmlPropertyList(const Value& value) {
  Encoder encoder;
  auto root = encoder.encode(value, 0);
  if (!root) return {PropertyListError{encoder.error}};
  auto xml = xmlOf(root.get());
  if (!xml) return {PropertyListError{"Property list could not be written"}};
  return {std::move(*xml)};
}

PropertyListValueResult parsePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return {PropertyListError{"Not a property list"}};
  }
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
