#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/app/Runtime.h"
#include "request/TKSDKPluginInfo.h"
#include "request/TrakelleUtils.h"

namespace trakelle {
namespace {

TEST(PluginInfoTest, TranslatesPluginNumbersWithNativeForEverythingUnknown) {
  struct Case {
    std::int64_t number;
    const char* name;
  };
  const Case cases[] = {
      {0, "ios_native"},           {1, "ios_unity"},   {3, "ios_react_native"}, {9, "ios_native_script"},
      {15, "ios_adobe_swift_aep"}, {16, "ios_native"}, {-1, "ios_native"},      {INT64_MIN, "ios_native"},
      {INT64_MAX, "ios_native"},
  };
  for (const Case& c : cases) EXPECT_EQ(TKSDKPluginInfo::translatePlugin(c.number), c.name) << c.number;
}

TEST(PluginInfoTest, DictionaryHoldsOnlyWhatIsSet) {
  EXPECT_EQ(TKSDKPluginInfo().dictionary(),
            Value(Value::Dictionary{{"platform", "ios_native"}, {"version", "6.14.3"}}));

  // An absent version or extras leaves its key out instead of storing a null, so number 7 with two
  // nullopts yields a single entry.
  const Value extras(Value::Dictionary{{"engine", "2022.3"}});
  EXPECT_EQ(TKSDKPluginInfo(2, "3.1.0", extras).dictionary(),
            Value(Value::Dictionary{{"platform", "ios_flutter"}, {"version", "3.1.0"}, {"extras", extras}}));
  EXPECT_EQ(TKSDKPluginInfo(7, std::nullopt, std::nullopt).dictionary(),
            Value(Value::Dictionary{{"platform", "ios_cordova"}}));
}

class PlatformDetectionTest : public ::testing::Test {
 protected:
  // Registered classes outlive a test, and a leftover marker would change what the next one
  // detects.
  void TearDown() override { Platform::runtime().reset(); }
};

TEST_F(PlatformDetectionTest, FirstRegisteredMarkerInProbeOrderWins) {
  struct Case {
    std::vector<std::string> classes;
    const char* detected;
  };
  // The fourth row registers RCTView before UnityAppController and still expects ios_unity, so
  // probe order decides, not registration order.
  const Case cases[] = {
      {{}, "ios_native"},
      {{"SomethingElse"}, "ios_native"},
      {{"UnityAppController"}, "ios_unity"},
      {{"RCTView", "UnityAppController"}, "ios_unity"},
      {{"SEGAnalytics"}, "ios_segment"},
      {{"EXAppDelegateWrapper", "RCTView"}, "ios_expo"},
      {{"RCTView"}, "ios_reactnative"},
      {{"CAPPlugin", "CDVViewController"}, "ios_capacitor"},
      {{"CDVViewController"}, "ios_cordova"},
      {{"CCEAGLView"}, "ios_cocos2dx"},
      {{"TrakelleAdobeExtension"}, "ios_adobe_ex"},
      {{"TrakelleSdkPlugin"}, "ios_flutter"},
      {{"TrakelleAIRExtension"}, "ios_adobe_air_ex"},
      {{"MPKitTrakelle"}, "ios_mparticle"},
      {{"UE4TKSDKDelegate"}, "ios_unreal"},
      {{"NativeScriptEmbedder"}, "ios_nativescript"},
      {{"XamarinNSThreadObject"}, "ios_xamarin"},
  };
  for (const Case& c : cases) {
    // TearDown runs once, after the whole loop, so each row has to clear the previous row's
    // markers itself.
    Platform::runtime().reset();
    for (const auto& name : c.classes) Platform::runtime().registerClass(name);
    EXPECT_EQ(TrakelleUtils::develomentPlatformName(), c.detected) << ::testing::PrintToString(c.classes);
  }
}

// One marker is added and then removed, and the answer must follow both times; a cached first
// result would fail.
TEST_F(PlatformDetectionTest, ProbesAgainOnEveryCall) {
  EXPECT_EQ(TrakelleUtils::develomentPlatformName(), "ios_native");
  Platform::runtime().registerClass("UnityAppController");
  EXPECT_EQ(TrakelleUtils::develomentPlatformName(), "ios_unity");
  Platform::runtime().unregisterClass("UnityAppController");
  EXPECT_EQ(TrakelleUtils::develomentPlatformName(), "ios_native");
}

TEST(VersionCheckTest, ThisClientAlwaysRunsTheKeychainMigration) {
  EXPECT_TRUE(TrakelleUtils::versionRequiresMigration());
}

TEST(BundleVersionTest, ReadsTheShortVersionOfTheMainBundle) {
  Platform::setMainBundle(
      Bundle::withInfoDictionary("/nonexistent/App.app", {{"CFBundleShortVersionString", "2.5.1"}}));
  EXPECT_EQ(TrakelleUtils::getShortBundleVersion(), "2.5.1");
  Platform::setMainBundle(Bundle::withInfoDictionary("/nonexistent/App.app", {{"CFBundleVersion", "77"}}));
  EXPECT_EQ(TrakelleUtils::getShortBundleVersion(), std::nullopt);
  Platform::setMainBundle(Bundle::withInfoDictionary("/nonexistent/App.app", {{"CFBundleShortVersionString", 3}}));
  EXPECT_EQ(TrakelleUtils::getShortBundleVersion(), std::nullopt);
  Platform::setMainBundle(nullptr);
}

}  // namespace
}  // namespace trakelle
