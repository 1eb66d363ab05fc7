#include "facade/TKSDKDateFormatting.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace trakelle {

std::string TKSDKDateFormatting::dateText(double secondsSince1970) {
  const double whole = std::floor(secondsSince1970);
  // Converting a double outside time_t's range is undefined, and NaN has no date.
  if (!(whole >= static_cast<double>(std::numeric_limits<std::time_t>::min()) &&
        whole < static_cast<double>(std::numeric_limits<std::time_t>::max()))) {
    return {};
  }
  const auto seconds = static_cast<std::time_t>(whole);
  // localtime_r need not notice a changed TZ by itself.
  ::tzset();
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  // Only numeric conversions, which strftime writes alike in every locale.
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H%M%S%z", &local);
  return std::string(text, length);
}

}  // namespace trakelle
