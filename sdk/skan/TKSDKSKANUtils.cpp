/*
 * Supplies the SKAN classes with request ids, a millisecond clock and one shared test for empty
 * values.
 */
#include "skan/TKSDKSKANUtils.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/data/Uuid.h"
#include "platform/base/Platform.h"
#include "platform/time/Clock.h"

namespace trakelle {

std::string TKSDKSKANUtils::newUUIDString() { return randomUuidString(); }

// Rounds to the nearest millisecond: 12.3456 seconds gives 12346.
double TKSDKSKANUtils::nowMilliseconds() { return std::round(Platform::clock()->now() * 1000.0); }

bool TKSDKSKANUtils::isEmpty(const std::optional<Value>& value) {
  if (!value || value->isNull()) return true;
  // Numbers and booleans never count as empty, 0 and false included.
  if (value->isString() || value->isArray() || value->isDictionary()) return value->size() == 0;
  return false;
}

}  // namespace trakelle
