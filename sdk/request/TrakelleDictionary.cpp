/*
 * Builds a request body's fields, with a later value replacing an earlier one.
 */
#include "request/TrakelleDictionary.h"

#include <utility>

namespace trakelle {

void TrakelleDictionary::setParameter(std::optional<Value> value, std::string key) {
  dict_.insert_or_assign(std::move(key), value ? std::move(*value) : Value(std::string()));
}

}  // namespace trakelle
