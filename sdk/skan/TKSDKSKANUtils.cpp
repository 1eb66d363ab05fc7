#include "skan/TKSDKSKANUtils.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>

#include "platform/base/Platform.h"
#include "platform/time/Clock.h"

namespace trakelle {

std::string TKSDKSKANUtils::newUUIDString() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t high = (random() & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;
  const std::uint64_t low = (random() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

double TKSDKSKANUtils::nowMilliseconds() { return std::round(Platform::clock()->now() * 1000.0); }

bool TKSDKSKANUtils::isEmpty(const std::optional<Value>& value) {
  if (!value || value->isNull()) return true;
  if (value->isString() || value->isArray() || value->isDictionary()) return value->size() == 0;
  return false;
}

}  // namespace trakelle
