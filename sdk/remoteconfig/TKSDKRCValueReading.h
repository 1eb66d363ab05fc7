#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle::rcvalue {

// The configuration document comes from the network: every key may hold any JSON type.
// These read a value the way the document's numbers and texts are meant, and give nothing
// for a type that cannot mean a number or a text, so a wrong type is refused instead of
// being taken for 0.

inline std::optional<double> number(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->isNumber() || value->isBool()) return value->asDouble();
  if (value->isString()) return value->asDouble().value_or(0);
  return std::nullopt;
}

inline std::optional<std::int64_t> integer(const Value* value) {
  const auto read = number(value);
  if (!read || std::isnan(*read)) return std::nullopt;
  if (*read >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (*read <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(*read);
}

// A non-empty text.
inline std::optional<std::string> text(const Value* value) {
  if (value == nullptr || !value->isString() || value->size() == 0) return std::nullopt;
  return *value->getIf<std::string>();
}

// The first element's "data"."v1" of the named feature, when it is an object.
inline const Value* featureSettings(const Value* features, std::string_view name) {
  if (features == nullptr) return nullptr;
  const Value* feature = features->find(name);
  if (feature == nullptr || !feature->isArray()) return nullptr;
  const Value* first = feature->at(0);
  if (first == nullptr) return nullptr;
  const Value* data = first->find("data");
  if (data == nullptr) return nullptr;
  const Value* v1 = data->find("v1");
  return v1 != nullptr && v1->isDictionary() ? v1 : nullptr;
}

}  // namespace trakelle::rcvalue
