// The UTC stamp of the deferred deep-link request: its milliseconds must agree with the
// integer milliseconds the client's other stamps are made from.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "attribution/TKSDKDeepLinkResolver.h"

namespace trakelle {
namespace {

TEST(RequestTimestamp, EveryWholeMillisecondOfASecondIsWrittenAsItself) {
  for (int millis = 0; millis < 1000; ++millis) {
    const double instant = 1700000000.0 + millis / 1000.0;
    char expected[40];
    std::snprintf(expected, sizeof expected, "2023-11-14T22:13:20.%03d", millis);
    ASSERT_EQ(TKSDKDeepLinkResolver::requestTimestamp(instant), expected) << millis;
  }
}

TEST(RequestTimestamp, KnownInstants) {
  const struct {
    double instant;
    const char* text;
  } cases[] = {
      {1700000000.123, "2023-11-14T22:13:20.123"},
      {1700000000.9996, "2023-11-14T22:13:20.999"},  // truncated, never carried into the next second
      {0, "1970-01-01T00:00:00.000"},
      {-0.5, "1969-12-31T23:59:59.500"},
      {951782400.001, "2000-02-29T00:00:00.001"},
      // Beyond what four-digit years hold: the nearest instant that can be written.
      {253402300799.999, "9999-12-31T23:59:59.999"},
      {1e300, "9999-12-31T23:59:59.999"},
      {std::numeric_limits<double>::infinity(), "9999-12-31T23:59:59.999"},
      {-62135596800.0, "0001-01-01T00:00:00.000"},
      {-std::numeric_limits<double>::infinity(), "0001-01-01T00:00:00.000"},
      {std::numeric_limits<double>::quiet_NaN(), "0001-01-01T00:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(TKSDKDeepLinkResolver::requestTimestamp(c.instant), c.text) << c.instant;
}

}  // namespace
}  // namespace trakelle
