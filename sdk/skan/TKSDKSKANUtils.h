#pragma once

#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

// Small helpers the SKAN classes share.
struct TKSDKSKANUtils {
  // A random (version 4) UUID in the platform's upper-case text form.
  static std::string newUUIDString();
  // Platform::clock() now, in whole milliseconds since 1970.
  static double nowMilliseconds();
  // Nothing, the null placeholder, a string of length 0 or a collection without elements.
  static bool isEmpty(const std::optional<Value>& value);

  TKSDKSKANUtils() = delete;
};

}  // namespace trakelle
