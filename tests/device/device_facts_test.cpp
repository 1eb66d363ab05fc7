/*
 * Checks the facts the SDK reports about the device: identity, system information, orientation,
 * VPN, touches, dates and integrity. Most tests put a ScopedDevice in place with chosen facts and
 * then call static functions that read them. Other values are fixed placeholders, which must come
 * out the same whatever the device says. Two results are kept for the life of the process, the
 * system information object and the file modification date, so for these the order of calls
 * matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "device/TKSDKDevice.h"
#include "device/TKSDKDeviceUtils.h"
#include "device/TKSystemInfo.h"
#include "platform/device/Device.h"
#include "common/TKSDKEventOptions.h"
#include "support/ScopedDevice.h"

namespace trakelle {
namespace {

TEST(TKSDKDeviceTest, IdentityComesFromTheDeviceAndThePlaceholders) {
  ScopedDevice device({{"model", "iPhone"},
                       {"systemName", "iOS"},
                       {"systemVersion", "15.4"},
                       {"identifierForVendor", "6F1D2C3B-0A9E-4B7C-8D6E-5F4A3B2C1D0E"},
                       {"screenBrightness", 0.3}});
  EXPECT_EQ(TKSDKDevice::model(), "iPhone");
  EXPECT_EQ(TKSDKDevice::systemName(), "iOS");
  EXPECT_EQ(TKSDKDevice::systemVersion(), "15.4");
  EXPECT_EQ(TKSDKDevice::identifierForVendor(), "6F1D2C3B-0A9E-4B7C-8D6E-5F4A3B2C1D0E");
  // The brightness is text with six decimals, so 0.3 becomes "0.300000".
  EXPECT_EQ(TKSDKDevice::screenBrightness(), "0.300000");
  // The name is a placeholder, not a fact of the device.
  EXPECT_EQ(TKSDKDevice::name(), "tk_restricted");
  EXPECT_EQ(TKSDKDevice::localizedModel(), "iPhone");
}

// All three conditions must hold together. Each refused case breaks just one of them: the kind of
// event, the status (2 or 0 instead of 3) or the system version.
TEST(TKSDKDeviceTest, TrackingDomainNeedsAuthorisationAKindAllowedThereAndIOS17) {
  struct Case {
    const char* systemVersion;
    TKSDKEventOptions options;
    std::int64_t attStatus;
    bool trackingDomain;
  };
  // The options are bit flags, so one case joins three allowed kinds. The version "17" shows that
  // a missing minor number still counts as 17.
  const Case cases[] = {
      {"17.0", TKSDKEventOptionLaunch, 3, true},
      {"17.2.1", TKSDKEventOptionDeferredDeepLink, 3, true},
      {"17", TKSDKEventOptionFirstLaunch | TKSDKEventOptionProcessStart | TKSDKEventOptionLaunch, 3, true},
      {"17.0", TKSDKEventOptionSearchAdsLaunch, 3, true},
      {"17.0", TKSDKEventOptionInAppEvent, 3, false},
      {"17.0", TKSDKEventOptionLaunch, 2, false},
      {"17.0", TKSDKEventOptionLaunch, 0, false},
      {"16.1.1", TKSDKEventOptionLaunch, 3, false},
      {"15.4", TKSDKEventOptionLaunch, 3, false},
      {"14.0", TKSDKEventOptionLaunch, 3, false},
  };
  for (const auto& c : cases) {
    ScopedDevice device({{"systemVersion", std::string(c.systemVersion)}});
    EXPECT_EQ(TKSDKDevice::isTrackingOS(), OperatingSystemVersion::parse(c.systemVersion).major >= 17);
    EXPECT_EQ(TKSDKDevice::isEventForTrackingDomain(c.options, c.attStatus), c.trackingDomain)
        << c.systemVersion << " options " << c.options << " status " << c.attStatus;
  }
}

TEST(TKSystemInfoTest, OneFixedDictionaryWithTheModelAndScreen) {
  ScopedDevice device(
      {{"machineModel", "iPhone15,2"}, {"nativeScreenSize", Value::Dictionary{{"width", 1179}, {"height", 2556}}}});
  // Kept as a reference, because the next line compares addresses and not contents.
  const Value::Dictionary& info = TKSystemInfo::getSystemInfo();
  EXPECT_EQ(&TKSystemInfo::getSystemInfo(), &info) << "the same object on every call";
  EXPECT_EQ(TKSystemInfo::machineModel(), "iPhone15,2");

  // Of these entries the scoped device supplies the model and the screen size; the others are
  // expected as fixed texts, numbers and "true" included.
  const Value::Dictionary expected{
      {"device_model", "iPhone15,2"},
      {"osVersion", "99.9 (Build 99999)"},
      {"ram_size", "999"},
      {"cpu_type", "ARM64"},
      {"cpu_speed", "-1"},
      {"cpu_count", "9"},
      {"cpu_64bits", "true"},
      {"dim", Value::Dictionary{{"x_px", 1179.0f}, {"y_px", 2556.0f}}},
  };
  EXPECT_EQ(Value(info), Value(expected));
  // The width goes in as the integer 1179 and has to come out as a floating-point value.
  EXPECT_TRUE(info.at("dim").find("x_px")->isDouble());
}

TEST(TKSDKDeviceUtilsTest, PlaceholdersAreFixed) {
  // No ScopedDevice is set up here, as these answers do not depend on one.
  EXPECT_EQ(TKSDKDeviceUtils::readMobileCountryCode(), "999");
  EXPECT_EQ(TKSDKDeviceUtils::readMobileNetworkCode(), "99");
  EXPECT_EQ(TKSDKDeviceUtils::readCurrentRadioAccessTechnology(), "tk_restricted");
  EXPECT_FALSE(TKSDKDeviceUtils::isWifiAvailable());
  EXPECT_EQ(TKSDKDeviceUtils::freeDiskspace(), "999/9999");
  EXPECT_FALSE(TKSDKDeviceUtils::isNotSKANSupportedPlatform());
}

TEST(TKSDKDeviceUtilsTest, OrientationCodes) {
  // Both portrait positions, 1 and 2, share the code "p". Numbers outside 1 to 6, negative ones
  // included, give "unknown".
  const std::pair<int, const char*> cases[] = {{0, "unknown"}, {1, "p"},  {2, "p"},       {3, "ll"},      {4, "lr"},
                                               {5, "fu"},      {6, "fd"}, {7, "unknown"}, {-1, "unknown"}};
  for (const auto& [orientation, code] : cases) {
    ScopedDevice device({{"orientation", orientation}});
    EXPECT_EQ(TKSDKDeviceUtils::deviceOrientation(), code) << orientation;
  }
}

TEST(TKSDKDeviceUtilsTest, TunnelInterfacesInTheScopedProxySettingsMeanVPN) {
  const std::pair<const char*, bool> cases[] = {
      {"utun3", true}, {"tap0", true}, {"ipsec1", true}, {"ppp0", true}, {"en0", false}, {"pdp_ip0", false},
  };
  for (const auto& [interface, vpn] : cases) {
    // "en1" stands beside the tested interface in each case, so one tunnel among ordinary
    // interfaces is enough, and ordinary ones alone are not. The names carry a unit number, as in
    // "utun3", so the match cannot be on the bare name "utun".
    ScopedDevice device(
        {{"proxySettings", Value::Dictionary{{"__SCOPED__", Value::Dictionary{{"en1", Value::Dictionary{}},
                                                                              {interface, Value::Dictionary{}}}}}}});
    EXPECT_EQ(TKSDKDeviceUtils::isVPNConnected(), vpn) << interface;
  }
  ScopedDevice unscoped({{"proxySettings", Value::Dictionary{{"utun0", Value::Dictionary{}}}}});
  EXPECT_FALSE(TKSDKDeviceUtils::isVPNConnected()) << "only the scoped settings count";
}

TEST(TKSDKDeviceUtilsTest, InstallDateGate) {
  // The two dates cut time into three ranges: before 2021-01-12 the gate is 0, from then on 4, and
  // from 2021-02-15 on 6. Each boundary belongs to the later range, and 1613347199.5 still gives
  // 4, so a fraction of a second is not rounded up.
  const std::pair<std::optional<double>, std::int64_t> cases[] = {
      {1611100800, 4},    // 2021-01-20
      {1613347200, 6},    // 2021-02-15 00:00:00 UTC exactly
      {1613347199.5, 4},  // half a second before
      {1610409600, 4},    // 2021-01-12 00:00:00 UTC exactly
      {1610409599, 0},    // a second before
      {1609372800, 0},    // 2020-12-31
      {std::nullopt, 6},  // no date passes both
  };
  for (const auto& [date, gate] : cases) {
    // The -1 is just a label for the missing date in a failure message.
    EXPECT_EQ(TKSDKDeviceUtils::releaseDateMatchWith(date), gate) << date.value_or(-1);
  }
}

TEST(TKSDKDeviceUtilsTest, TouchAttributes) {
  // The four numbers are x, y, radius and force; they come out under "loc", "rad" and "pf".
  const auto pressed = TKSDKDeviceUtils::touchAttributesWithUITouch(Touch{12.5, 40, 6, 0.75}.toValue());
  EXPECT_EQ(Value(pressed), Value(Value::Dictionary{
                                {"loc", Value::Dictionary{{"x", 12.5f}, {"y", 40.0f}}}, {"rad", 6.0f}, {"pf", 0.75f}}));
  EXPECT_TRUE(pressed.at("pf").isDouble());

  const auto light = TKSDKDeviceUtils::touchAttributesWithUITouch(Touch{1, 2, 3, 0}.toValue());
  // The type matters as well as the value, since a measured force is a double. ASSERT stops the
  // test here because the next line dereferences the result of getIf.
  ASSERT_TRUE(light.at("pf").isInt64()) << "no force is the integer -1";
  EXPECT_EQ(*light.at("pf").getIf<std::int64_t>(), -1);

  // Text in place of a touch and no touch at all get the same error dictionary.
  const Value::Dictionary error{{"error", "Parsing failed due to invalid input in 'tk_touch_obj'"}};
  EXPECT_EQ(TKSDKDeviceUtils::touchAttributesWithUITouch(Value("a touch")), error);
  EXPECT_EQ(TKSDKDeviceUtils::touchAttributesWithUITouch(std::nullopt), error);
}

TEST(TKSDKDeviceUtilsTest, FileModificationDateIsDateTextComputedOnce) {
  // A fixed zone five and a half hours east of UTC, spelled so that no zone database is needed.
  const char* previous = std::getenv("TZ");
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> previousZone = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TZ", "IST-05:30", 1);
  // Declared outside the blocks, so that the text outlives the first device and can be compared
  // under the second.
  std::optional<std::string> first;
  {
    ScopedDevice device({{"temporaryDirectoryDate", Value::date(1700000000)}});  // 2023-11-14 22:13:20 UTC
    // This must be the first call in the process, because the text computed here is kept; a test
    // that asked for it earlier would fix another date or zone.
    first = TKSDKDeviceUtils::fileModificationDate();
  }
  {
    ScopedDevice later({{"temporaryDirectoryDate", Value::date(1800000000)}});
    EXPECT_EQ(TKSDKDeviceUtils::fileModificationDate(), first) << "computed once per process";
  }
  // The zone is put back before the last check. The check above is an EXPECT, which does not leave
  // the test; an ASSERT there could skip this step and leave the changed zone to later tests.
  if (previousZone) {
    ::setenv("TZ", previousZone->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // 22:13:20 UTC plus 5:30 is 03:43:20 on the next day, hence the 15th. In TZ the sign is
  // reversed, so "-05:30" is written as +0530.
  EXPECT_EQ(first, "2023-11-15_034320+0530");
}

TEST(TKSDKDeviceUtilsTest, IntegrityProbesAskTheDevice) {
  // The device reports a jailbreak, and the answer is true with either value of the flag: skipping
  // the advanced validation does not hide it.
  ScopedDevice modified({{"jailbroken", true}});
  EXPECT_TRUE(TKSDKDeviceUtils::isJailbrokenWithSkipAdvancedJailbreakValidation(true));
  EXPECT_TRUE(TKSDKDeviceUtils::isJailbrokenWithSkipAdvancedJailbreakValidation(false));
  // Tests do not run under a debugger.
  EXPECT_FALSE(TKSDKDeviceUtils::isDebuggerAttached());
}

}  // namespace
}  // namespace trakelle
