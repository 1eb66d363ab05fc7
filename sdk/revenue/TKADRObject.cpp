/*
 * Gives the answers of an object that adopts no protocol and responds to no selector, so
 * performing one runs nothing and returns an empty optional.
 */
#include "trakelle/TKADRObject.h"

#include "platform/data/Value.h"

namespace trakelle {

bool TKADRObject::conformsToProtocol(std::string_view protocol) const {
  (void)protocol;
  return false;
}

bool TKADRObject::respondsToSelector(std::string_view selector) const {
  (void)selector;
  return false;
}

std::optional<Value> TKADRObject::performSelector(std::string_view selector, const TKADRArguments& arguments) {
  (void)selector;
  (void)arguments;
  return std::nullopt;
}

}  // namespace trakelle
