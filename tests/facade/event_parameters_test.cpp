/*
 * Checks the request body that TKSDKEventParameters builds for launches and events, and the date
 * text of TKSDKDateFormatting. The fixture fakes the device, clock, bundle, store and log, and
 * typicalInput fills an input whose callbacks note their calls in calls_. A test adjusts that
 * input or the store, builds a body and compares keys, values and value types, sometimes also the
 * log or the call order. Store changes must come before the build, because the body is read from
 * the input and the store together. Building can also write to the store, as the app clip marker
 * shows.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/TKSystemInfo.h"
#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKDateFormatting.h"
#include "facade/TKSDKEventParameters.h"
#include "platform/app/Bundle.h"
#include "platform/time/Clock.h"
#include "platform/base/Platform.h"
#include "platform/storage/UserDefaults.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKUserDefaultsStorage.h"
#include "support/RecordingLogClient.h"
#include "support/ScopedDevice.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

// 2023-11-14 22:13:20 UTC; the tests run in India's time zone (no daylight saving, a
// half-hour offset), so every date text shows it was formatted in local time.
constexpr double kNow = 1'700'000'000.123456;
constexpr double kInstallDate = 1'690'000'000.0;  // 2023-07-22 04:26:40 UTC
constexpr double kTmpModified = 1'699'990'000.0;  // 2023-11-14 19:26:40 UTC
// In this POSIX notation the sign is reversed: minus means east of Greenwich, so local time is UTC
// plus 5:30. The install time of 04:26:40 UTC therefore reads 09:56:40+0530.
constexpr const char* kTimeZone = "IST-5:30";

// Some of these values reach the body in another form: orientation 3 becomes sc_o "ll", the scoped
// utun2 proxy entry turns ivc on, and the modification date of the temporary directory becomes
// date2. Changing one here means changing the expected launch body too.
Value::Dictionary deviceProfile() {
  return {{"model", Value("iPhone")},
          {"systemName", Value("iOS")},
          {"systemVersion", Value("16.4.1")},
          {"identifierForVendor", Value("0A1B2C3D-4E5F-6789-ABCD-EF0123456789")},
          {"machineModel", Value("iPhone15,2")},
          {"orientation", Value(3)},
          {"jailbroken", Value(true)},
          {"proxySettings",
           Value(Value::Dictionary{{"__SCOPED__", Value(Value::Dictionary{{"utun2", Value(Value::Dictionary{})}})}})},
          {"temporaryDirectoryDate", Value::date(kTmpModified)}};
}

class EventParametersTest : public ::testing::Test {
 protected:
  // The time zone has to be set before any date is formatted, since the expected texts carry the
  // +0530 offset.
  EventParametersTest() {
    ::setenv("TZ", kTimeZone, 1);
    Platform::setClock(clock_);
  }
  // The platform outlives the fixture, so the manual clock is taken out again before the next test
  // runs.
  ~EventParametersTest() override { Platform::setClock(nullptr); }

  // A configured facade on a device that has launched before: every source gives something.
  TKSDKEventParametersInput typicalInput(bool isLaunch) { return typicalInput(isLaunch, storage_); }
  // Takes the store as an argument so that the table test can give every case an empty one. The
  // callbacks capture the fixture, so the returned input must not be used after it is gone, and
  // they write to the same calls_ whichever store is passed.
  TKSDKEventParametersInput typicalInput(bool isLaunch, TKSDKStorageProtocol& storage) {
    TKSDKEventParametersInput in(storage);
    in.mainBundle = bundle_;
    in.isLaunch = isLaunch;
    // The time comes in through the input, and both timestamps derive from it: 1700000000.123456
    // is sent as that text and as 1700000000123 milliseconds.
    in.now = kNow;
    in.serverApiVersion = "6.14";
    in.devKey = "dk-0123456789abcdef0123";
    in.currentDeviceLanguage = "de-DE";
    // Already hashed at this point. The launch body is expected to hold this same hash, which
    // shows that the builder passes it on and does not hash a second time.
    in.phoneNumber = TrakelleUtils::sha256("+15550100");
    in.customerUserID = "player-7";
    in.customDataString = R"({"tier":"gold"})";
    in.userEmails = R"({"plain_el_arr":["a@example.com"]})";
    in.currencyCode = "EUR";
    in.appInviteWaypathID = "wp-1";
    in.sharingFilter = std::vector<std::string>{"partner_a", "partner_b"};
    in.sourceApplication = "com.apple.mobilesafari";
    in.notificationUserInfo = R"({"link":"game://offer"})";
    in.referrerURL = "https://ref.example.com/landing?x=1";
    in.uid = "1690000000000-0123456";
    in.originalTrakelleId = "1690000000000-0123456";
    in.installDate = kInstallDate;
    // The date callbacks return fixed texts and record that they ran. The texts can then be
    // recognised in the body, and calls_ shows the order in which the builder asked for them.
    in.getInstallDate = [this] {
      calls_.push_back("installDate");
      return std::string("2023-07-22_095640+0530");
    };
    in.getFirstLaunchDate = [this] {
      calls_.push_back("firstLaunchDate");
      return std::string("2023-07-22_100000+0530");
    };
    // The arguments are recorded too, which proves that the callback receives the short bundle
    // version (2.3.0, not the build number 412) and the finished text of date2.
    in.getVersionUpdateDate = [this](const std::string& version, const std::string& date2) {
      calls_.push_back("versionUpdateDate(" + version + "," + date2 + ")");
      return std::string("2023-10-01_120000+0530");
    };
    // A double here, but the body must carry it as "3600", without decimals.
    in.getTimePassedSinceLastLaunch = [this] {
      calls_.push_back("timePassed");
      return 3600.0;
    };
    return in;
  }

  // Fills the store with what earlier runs of the app would have left. Without it, keys such as
  // prev_session_dur, gcd_timing, tk_iad_data and waypath_ver are missing from the body. The
  // launch counter of 6 is expected as session 7, so the launch being built is counted on top of
  // the stored number.
  void storeHistory() {
    storage_.setLastSessionDuration(42.5);
    storage_.setInteger(2, TKSDKStorageKey::ReInstallCounter);
    storage_.setDictionary(Value::Dictionary{{"cnt", Value(1)}, {"ts", Value(1'695'000'000)}},
                           TKSDKStorageKey::BackupInfo);
    storage_.setBool(true, TKSDKStorageKey::StopTrackingUsed);
    storage_.setDouble(1.25, TKSDKStorageKey::GetConversionDataTiming);
    storage_.setDictionary(Value::Dictionary{{"error", Value("ADClientErrorTrackingRestrictedOrDenied")}},
                           TKSDKStorageKey::SearchAdsAttribution);
    storage_.setString("2", TKSDKStorageKey::WaypathVersion);
    storage_.setInteger(6, TKSDKStorageKey::RealLaunchCounter);
  }

  // Members are built from top to bottom and destroyed in reverse. dir_ must stay above storage_
  // and bundle_, which take their paths from it and have to be gone before the directory is.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ScopedDevice device_{deviceProfile()};
  TempDir dir_;
  TKSDKUserDefaultsStorage storage_{UserDefaults::open(dir_.join("defaults.plist"))};
  // The display name has an accent and an emoji so that the launch test also shows text outside
  // ASCII arriving unchanged.
  std::shared_ptr<const Bundle> bundle_ =
      Bundle::withInfoDictionary(dir_.join("Game.app"), {{"CFBundleIdentifier", Value("com.example.game")},
                                                         {"CFBundleVersion", Value("412")},
                                                         {"CFBundleDisplayName", Value("Légendes ⚔️")},
                                                         {"CFBundleShortVersionString", Value("2.3.0")}});
  RecordingLogClient::Installation log_ = RecordingLogClient::install();
  // Filled by the callbacks of typicalInput, one entry per call, in the order the builder made
  // them.
  std::vector<std::string> calls_;
};

// Reducing a body to its sorted keys lets one comparison report missing and surplus keys together.
std::set<std::string> keysOf(const Value::Dictionary& body) {
  std::set<std::string> keys;
  for (const auto& [key, unused] : body) keys.insert(key);
  return keys;
}

TEST_F(EventParametersTest, LaunchBodyHoldsEveryKeyWithItsValue) {
  storeHistory();
  const Value::Dictionary body = TKSDKEventParameters::getEventParameters(typicalInput(true));

  // Written out as literals wherever possible, so that a changed format shows up. deviceData and
  // platform_extension_v2 come from the same classes the SDK uses, so for these two the test shows
  // only that they are passed on whole. Counters and timestamps are text, while istu, JBDevice and
  // gcd_timing keep their own types.
  const Value::Dictionary expected{
      {"uid", Value("1690000000000-0123456")},
      {"serverApiVersion", Value("6.14")},
      {"prev_session_dur", Value(42.5)},
      {"systemname", Value("iOS")},
      {"systemversion", Value("16.4.1")},
      {"model", Value("iPhone")},
      {"localizedmodel", Value("iPhone")},
      {"sc_o", Value("ll")},
      {"reinstallCounter", Value("2")},
      {"originalTrakelleId", Value("1690000000000-0123456")},
      {"backupInfo", Value(Value::Dictionary{{"cnt", Value(1)}, {"ts", Value(1'695'000'000)}})},
      {"JBDevice", Value(true)},
      {"tk_events_api", Value("1")},
      {"cell", Value(Value::Dictionary{{"mcc", Value("999")}, {"mnc", Value("99")}, {"ra", Value("tk_restricted")}})},
      {"platform", Value("iPhone15,2")},
      {"platformextension", Value("ios_native")},
      {"sessioncounter", Value("7")},
      {"dev_key", Value("dk-0123456789abcdef0123")},
      {"deviceData", Value(TKSystemInfo::getSystemInfo())},
      {"disk", Value("999/9999")},
      {"istu", Value(true)},
      {"sharing_filter", Value(Value::Array{Value("partner_a"), Value("partner_b")})},
      {"gcd_timing", Value(1.25)},
      {"phone", Value(TrakelleUtils::sha256("+15550100"))},
      {"platform_extension_v2", TKSDKPluginInfo().dictionary()},
      {"timepassedsincelastlaunch", Value("3600")},
      {"open_referrer", Value("com.apple.mobilesafari")},
      {"tk_deeplink", Value(R"({"link":"game://offer"})")},
      {"tk_web_referrer", Value("https://ref.example.com/landing?x=1")},
      {"bundleIdentifier", Value("com.example.game")},
      {"vendorId", Value("0A1B2C3D-4E5F-6789-ABCD-EF0123456789")},
      {"currency", Value("EUR")},
      {"bundleversion", Value("412")},
      {"bundlename", Value("Légendes ⚔️")},
      {"shortbundleversion", Value("2.3.0")},
      {"date1", Value("2023-07-22_095640+0530")},
      {"date2", Value("2023-11-15_005640+0530")},
      {"date3", Value("2023-10-01_120000+0530")},
      {"firstLaunchDate", Value("2023-07-22_100000+0530")},
      {"date1_2", Value("2023-07-22_095640+0530")},
      {"currentLanguage", Value("de-DE")},
      {"currentCountrycode", Value("US")},
      {"timestamp", Value("1700000000.123456")},
      {"tk_timestamp", Value("1700000000123")},
      {"appUID", Value("player-7")},
      {"customData", Value(R"({"tier":"gold"})")},
      {"user_emails", Value(R"({"plain_el_arr":["a@example.com"]})")},
      {"wifi", Value(false)},
      {"ivc", Value(true)},
      {"tk_iad_data", Value(Value::Dictionary{{"error", Value("ADClientErrorTrackingRestrictedOrDenied")}})},
      {"waypath_id", Value("wp-1")},
      {"waypath_ver", Value("2")},
  };
  // Works in both directions: a key that the builder newly adds fails here as well, until it is
  // entered in the expected body.
  EXPECT_EQ(keysOf(body), keysOf(expected));
  for (const auto& [key, value] : expected) {
    const auto found = body.find(key);
    if (found == body.end()) continue;  // reported by the key comparison
    EXPECT_EQ(found->second, value) << key;
    // Numbers and booleans must not arrive as text (the service types them).
    EXPECT_EQ(found->second.type(), value.type()) << key;
  }

  // The date operations log and persist in this order; date3 takes date2's text.
  EXPECT_EQ(calls_, (std::vector<std::string>{"timePassed", "installDate",
                                              "versionUpdateDate(2.3.0,2023-11-15_005640+0530)", "firstLaunchDate"}));
  // Only the lines about dates are picked out, so other log output may change without breaking
  // this test.
  std::vector<std::string> dateLines;
  for (const auto& entry : log_->entries()) {
    if (entry.text.starts_with("date") || entry.text.starts_with("Looking for")) dateLines.push_back(entry.text);
  }
  // The search for the previous version is logged ahead of date1, although date3, the date it
  // leads to, is logged last.
  EXPECT_EQ(dateLines, (std::vector<std::string>{"Looking for previous version date", "date1: 2023-07-22_095640+0530",
                                                 "date2: 2023-11-15_005640+0530", "date3: 2023-10-01_120000+0530"}));

  // The service receives it as JSON: nothing in it may be a date or raw data.
  std::int64_t status = 0;
  // The status starts at 0 and must still be 0 afterwards, so the conversion has to give a text
  // and also report no problem.
  EXPECT_TRUE(TrakelleUtils::JSONFromParameters(Value(body), &status).has_value());
  EXPECT_EQ(status, 0);
}

TEST_F(EventParametersTest, EventBodyLeavesOutLaunchOnlyKeys) {
  storeHistory();
  // The same input and stored history as in the launch test, with only isLaunch changed. A key
  // missing below is therefore missing because this is an event, not because its source was empty.
  TKSDKEventParametersInput in = typicalInput(false);
  const Value::Dictionary body = TKSDKEventParameters::getEventParameters(in);

  for (const char* key : {"gcd_timing", "phone", "platform_extension_v2", "timepassedsincelastlaunch", "open_referrer",
                          "tk_deeplink", "tk_web_referrer"}) {
    EXPECT_FALSE(body.contains(key)) << key;
  }
  // An event must not move the time of the last launch.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "timePassed"), 0);
  // Everything else is common to both kinds.
  EXPECT_EQ(body.at("dev_key"), Value("dk-0123456789abcdef0123"));
  EXPECT_EQ(body.at("appUID"), Value("player-7"));
  EXPECT_EQ(body.at("currentCountrycode"), Value("US"));
}

// The three sources behave differently when they have nothing: open_referrer is still sent, as
// empty text, while tk_deeplink and tk_web_referrer are left out.
TEST_F(EventParametersTest, ALaunchWithoutOneShotValuesSendsAnEmptyReferrerAndNothingElse) {
  TKSDKEventParametersInput in = typicalInput(true);
  in.sourceApplication.reset();
  // Set to empty text instead of being reset, to show that an empty notification counts as none.
  in.notificationUserInfo = "";
  in.referrerURL.reset();
  in.getTimePassedSinceLastLaunch = [] { return -1.0; };  // the very first launch

  const Value::Dictionary body = TKSDKEventParameters::getEventParameters(in);

  EXPECT_EQ(body.at("open_referrer"), Value(""));
  EXPECT_FALSE(body.contains("tk_deeplink"));
  EXPECT_FALSE(body.contains("tk_web_referrer"));
  // The -1 of a first launch is sent as it is, neither dropped nor raised to zero.
  EXPECT_EQ(body.at("timepassedsincelastlaunch"), Value("-1"));
}

// Each conditional key against the condition that switches it. The fixture's input has
// every optional value set and the store is empty, so each case changes one thing.
struct ConditionalCase {
  const char* name;
  // Runs on the finished typical input and its still empty store, just before the body is built.
  // It gets both because some keys depend on the input, some on the store, and waypath_ver on the
  // two together.
  std::function<void(TKSDKEventParametersInput&, TKSDKStorageProtocol&)> arrange;
  const char* key;
  std::optional<Value> expected;  // nothing: the key is absent
};

TEST_F(EventParametersTest, ConditionalKeysFollowTheirConditions) {
  using In = TKSDKEventParametersInput;
  using Store = TKSDKStorageProtocol;
  // Many conditions appear as a pair, once met and once not, so that a key which is always or
  // never sent fails one of the two. Look at the value types as well: deviceTrackingDisabled is
  // the text "true", whereas idfv_optout is a boolean.
  const std::vector<ConditionalCase> cases = {
      {"no session yet", [](In&, Store&) {}, "prev_session_dur", std::nullopt},
      {"device name asked for", [](In& in, Store&) { in.shouldCollectDeviceName = true; }, "name",
       Value("tk_restricted")},
      {"device name not asked for", [](In&, Store&) {}, "name", std::nullopt},
      {"backup info without entries",
       [](In&, Store& s) { s.setDictionary(Value::Dictionary{}, TKSDKStorageKey::BackupInfo); }, "backupInfo",
       std::nullopt},
      {"stop switch never used", [](In&, Store&) {}, "istu", std::nullopt},
      {"stop switch used, then switched off", [](In&, Store& s) { s.setBool(true, TKSDKStorageKey::StopTrackingUsed); },
       "istu", Value(true)},
      {"empty sharing filter", [](In& in, Store&) { in.sharingFilter = std::vector<std::string>{}; }, "sharing_filter",
       std::nullopt},
      {"no sharing filter component", [](In& in, Store&) { in.sharingFilter.reset(); }, "sharing_filter", std::nullopt},
      {"no conversion-data timing", [](In&, Store&) {}, "gcd_timing", std::nullopt},
      {"empty phone", [](In& in, Store&) { in.phoneNumber = ""; }, "phone", std::nullopt},
      {"anonymized user", [](In& in, Store&) { in.anonymizeUser = true; }, "deviceTrackingDisabled", Value("true")},
      {"user not anonymized", [](In&, Store&) {}, "deviceTrackingDisabled", std::nullopt},
      {"vendor id opted out: marker", [](In& in, Store&) { in.disableIDFVCollection = true; }, "idfv_optout",
       Value(true)},
      {"vendor id opted out: no id", [](In& in, Store&) { in.disableIDFVCollection = true; }, "vendorId", std::nullopt},
      {"vendor id collected: no marker", [](In&, Store&) {}, "idfv_optout", std::nullopt},
      {"empty currency", [](In& in, Store&) { in.currencyCode = ""; }, "currency", std::nullopt},
      {"no main bundle: no version", [](In& in, Store&) { in.mainBundle.reset(); }, "bundleversion", std::nullopt},
      {"no main bundle: empty identifier", [](In& in, Store&) { in.mainBundle.reset(); }, "bundleIdentifier",
       Value("")},
      {"bundle without display name",
       [](In& in, Store&) { in.mainBundle = Bundle::withInfoDictionary("/nonexistent/Game.app", {}); }, "bundlename",
       Value("")},
      {"no language", [](In& in, Store&) { in.currentDeviceLanguage.reset(); }, "currentLanguage", Value("")},
      {"empty customer user id", [](In& in, Store&) { in.customerUserID = ""; }, "appUID", std::nullopt},
      {"customer user id in any script", [](In& in, Store&) { in.customerUserID = "игрок-😀"; }, "appUID",
       Value("игрок-😀")},
      {"no additional data", [](In& in, Store&) { in.customDataString.reset(); }, "customData", std::nullopt},
      {"no user e-mails", [](In& in, Store&) { in.userEmails.reset(); }, "user_emails", std::nullopt},
      {"VPN collection off", [](In& in, Store&) { in.VPNCollectionEnabled = false; }, "ivc", std::nullopt},
      {"no search-ads marker", [](In&, Store&) {}, "tk_iad_data", std::nullopt},
      {"waypath id without stored version", [](In&, Store&) {}, "waypath_ver", std::nullopt},
      {"stored waypath version without an id",
       [](In& in, Store& s) {
         // The typical input has an id, so it is removed while a version is stored. Together with
         // the case before, this shows that waypath_ver needs both.
         in.appInviteWaypathID.reset();
         s.setString("2", TKSDKStorageKey::WaypathVersion);
       },
       "waypath_ver", std::nullopt},
      {"full app, never a clip", [](In&, Store&) {}, "wac", std::nullopt},
      {"full app after a clip, marker already reset to false",
       [](In&, Store& s) { s.setBool(false, TKSDKStorageKey::IsAppClip); }, "wac", Value(true)},
      {"clip itself sends no upgrade marker",
       [](In& in, Store& s) {
         // The marker is in the store here, so it is the isAppClip flag of the input that holds
         // "wac" back.
         in.isAppClip = true;
         s.setBool(true, TKSDKStorageKey::IsAppClip);
       },
       "wac", std::nullopt},
  };

  for (const ConditionalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and store for each case: a marker such as IsAppClip set by one case would
    // otherwise change the ones after it.
    TempDir dir;
    TKSDKUserDefaultsStorage storage(UserDefaults::open(dir.join("defaults.plist")));
    // Built as a launch, because keys such as gcd_timing and phone never appear in an event, and
    // their cases would then prove nothing.
    TKSDKEventParametersInput in = typicalInput(true, storage);
    c.arrange(in, storage);

    const Value::Dictionary body = TKSDKEventParameters::getEventParameters(in);

    const auto found = body.find(c.key);
    if (!c.expected) {
      // The message is evaluated only when the check fails, which means the key was found. That is
      // why found->second can be read here without a further test.
      EXPECT_TRUE(found == body.end()) << c.key << " = " << found->second;
    } else if (found == body.end()) {
      ADD_FAILURE() << c.key << " is missing";
    } else {
      EXPECT_EQ(found->second, *c.expected) << c.key;
      // Compared in addition to the value, so that a number or boolean that turned into text is
      // named as a type mismatch.
      EXPECT_EQ(found->second.type(), c.expected->type()) << c.key;
    }
  }
}

// Building a body is not a pure read: for an app clip it also stores the IsAppClip marker. The
// store is empty at the start, so the marker found afterwards must come from that call.
TEST_F(EventParametersTest, AnAppClipLaunchMarksTheDeviceAndTheFullAppThenSaysSo) {
  TKSDKEventParametersInput clip = typicalInput(true);
  clip.isAppClip = true;
  EXPECT_FALSE(TKSDKEventParameters::getEventParameters(clip).contains("wac"));
  EXPECT_TRUE(storage_.boolForKey(TKSDKStorageKey::IsAppClip));

  // The upgrade report resets the marker to false; its presence alone keeps "wac" coming.
  storage_.setBool(false, TKSDKStorageKey::IsAppClip);
  // Two launches and an event run against the same store. The repetition shows that building a
  // body does not use up the marker, and the last round that "wac" is not limited to launches.
  for (bool isLaunch : {true, true, false}) {
    const Value::Dictionary body = TKSDKEventParameters::getEventParameters(typicalInput(isLaunch));
    ASSERT_TRUE(body.contains("wac"));
    EXPECT_EQ(body.at("wac"), Value(true));
    EXPECT_FALSE(body.contains("app_type"));
  }
}

// The length check only warns. The code goes out unchanged in every case, so a wrong currency is
// visible to the service and not silently lost.
TEST_F(EventParametersTest, CurrencyCodeOfAnyOtherLengthIsSentAfterOneWarning) {
  struct Case {
    const char* code;
    bool warns;
  };
  for (const Case& c : {Case{"EURO", true}, Case{"EU", true}, Case{"EUR", false},
                        Case{"€UR", false /* three characters in five bytes */}}) {
    SCOPED_TRACE(c.code);
    // The recorder is shared by all rounds, so without this the warning for "EURO" would be
    // counted again for "EU".
    log_->clear();
    TKSDKEventParametersInput in = typicalInput(false);
    in.currencyCode = c.code;

    EXPECT_EQ(TKSDKEventParameters::getEventParameters(in).at("currency"), Value(c.code));

    const auto warnings = log_->textsContaining("currency code should be 3 characters");
    if (!c.warns) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    // Has to stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], std::string("Trakelle WARNING: currency code should be 3 characters!!! '") + c.code +
                               "' is not a legal value.");
    // textsContaining gives texts without their flags, so the entry is looked up again by its
    // text.
    for (const auto& entry : log_->entries()) {
      if (entry.text == warnings[0]) {
        // The text says WARNING, yet the line is logged at the error level.
        EXPECT_EQ(entry.flag, TKSDKLogFlag::Error);
      }
    }
  }
}

TEST_F(EventParametersTest, BothTimestampsAreOneClockReading) {
  struct Case {
    double now;
    const char* seconds;
    const char* milliseconds;
  };
  // The second case tells cutting off from rounding: 1700000000.9999 seconds are 1700000000999.9
  // milliseconds, sent as ...999, where rounding would give 1700000001000. The seconds text always
  // has six decimals, even for a whole second.
  for (const Case& c : {Case{1'700'000'000.5, "1700000000.500000", "1700000000500"},
                        Case{1'700'000'000.9999, "1700000000.999900", "1700000000999"},  // truncated, not rounded
                        Case{1'700'000'000.0, "1700000000.000000", "1700000000000"}}) {
    SCOPED_TRACE(c.seconds);
    TKSDKEventParametersInput in = typicalInput(false);
    in.now = c.now;
    const Value::Dictionary body = TKSDKEventParameters::getEventParameters(in);
    EXPECT_EQ(body.at("timestamp"), Value(c.seconds));
    EXPECT_EQ(body.at("tk_timestamp"), Value(c.milliseconds));
  }
}

// Brightness is added to a body after it has been built. If bodies shared one deviceData
// dictionary, the value of one request would turn up in the next, so the second body and the
// source are both checked for it.
TEST_F(EventParametersTest, EachRequestGetsItsOwnDeviceDataForTheBrightness) {
  Value::Dictionary first = TKSDKEventParameters::getEventParameters(typicalInput(false));
  TKSDKEventParameters::addBrightness(first, "0.250000");
  const Value::Dictionary second = TKSDKEventParameters::getEventParameters(typicalInput(false));

  EXPECT_EQ(*first.at("deviceData").find("brightness"), Value("0.250000"));
  // Adding the brightness must extend the device data, not replace it.
  EXPECT_EQ(first.at("deviceData").find("device_model")->description(), "iPhone15,2");
  EXPECT_EQ(second.at("deviceData").find("brightness"), nullptr);
  EXPECT_FALSE(TKSystemInfo::getSystemInfo().contains("brightness"));
}

TEST_F(EventParametersTest, CountersAreDecimalText) {
  Value::Dictionary body;
  // Zero is a real count and is sent as "0", not left out.
  TKSDKEventParameters::addCounters(body, 12, 0);
  EXPECT_EQ(body, (Value::Dictionary{{"counter", Value("12")}, {"iaecounter", Value("0")}}));
}

TEST(DateFormattingTest, DateTextIsLocalTimeWithItsOffset) {
  struct Case {
    const char* timeZone;
    double seconds;
    const char* text;
  };
  // The first case has a fraction of .9 that is dropped: the text ends in 20 seconds, not 21. The
  // third falls in July, between the March and November changes of its zone rule, so the offset is
  // -0700 and not the winter -0800.
  for (const Case& c : {Case{"UTC0", 1'700'000'000.9, "2023-11-14_221320+0000"},
                        Case{"IST-5:30", 1'700'000'000, "2023-11-15_034320+0530"},
                        Case{"PST8PDT,M3.2.0,M11.1.0", 1'689'000'000, "2023-07-10_074000-0700"},
                        Case{"UTC0", 0, "1970-01-01_000000+0000"}}) {
    SCOPED_TRACE(c.timeZone);
    ::setenv("TZ", c.timeZone, 1);
    EXPECT_EQ(TKSDKDateFormatting::dateText(c.seconds), c.text);
  }
  // Neither 1e300 nor NaN fits into a time_t, so there is no date to format; the result is empty
  // text.
  EXPECT_EQ(TKSDKDateFormatting::dateText(1e300), "");
  EXPECT_EQ(TKSDKDateFormatting::dateText(std::numeric_limits<double>::quiet_NaN()), "");

  // The zone is remembered between calls: dropping it from the environment and setting it
  // again must still be followed at once.
  ::unsetenv("TZ");
  ::tzset();
  // The expected text is made with the C library because the zone of the machine running the test
  // is not known. localtime_r need not reread the environment itself, hence the tzset call before
  // it.
  const std::time_t seconds = 1'700'000'000;
  std::tm local{};
  ASSERT_NE(::localtime_r(&seconds, &local), nullptr);
  char systemText[64];
  // strftime returns the number of characters written, or 0 if the buffer is too small, when its
  // content is undefined. Ending the text at that index gives an empty string in that case.
  systemText[std::strftime(systemText, sizeof systemText, "%Y-%m-%d_%H%M%S%z", &local)] = '\0';
  ::setenv("TZ", "IST-5:30", 1);
  // The system's zone was in force a moment ago, so a formatter that kept it would fail here
  // unless the machine itself runs on Indian time.
  EXPECT_EQ(TKSDKDateFormatting::dateText(1'700'000'000), "2023-11-15_034320+0530");
  ::unsetenv("TZ");
  EXPECT_EQ(TKSDKDateFormatting::dateText(1'700'000'000), systemText) << "the system's zone again";
  ::setenv("TZ", "UTC0", 1);
  // Same instant, third zone: 22:13:20 in UTC against 03:43:20 on the next day in India, so a
  // remembered zone cannot pass unnoticed.
  EXPECT_EQ(TKSDKDateFormatting::dateText(1'700'000'000), "2023-11-14_221320+0000");
}

}  // namespace
}  // namespace trakelle
