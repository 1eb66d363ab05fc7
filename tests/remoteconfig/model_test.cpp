// The configuration document, its features, its signature and the settings of the fetch,
// without the network.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/storage/UserDefaults.h"
#include "platform/time/ManualClock.h"
#include "remoteconfig/TKSDKEXMConfiguration.h"
#include "remoteconfig/TKSDKRCConfiguration.h"
#include "remoteconfig/TKSDKRCMetadata.h"
#include "remoteconfig/TKSDKRCSettings.h"
#include "remoteconfig/TKSDKRCUserDefaultsStorage.h"
#include "remoteconfig/TKSDKRCValidator.h"
#include "remoteconfig/TKSDKRemoteDebugFeatureConfig.h"
#include "request/TKSDKServiceContract.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

// Checks the rules of the configuration with fixed inputs. parse() turns a document and a date
// into a configuration, from which the tests read the kind, the features and the archive, or which
// they pass on to the signature check. Later tests cover the fetch settings, the store beneath
// them and the report. Clock, bundle and random draw are process-wide, so the fixture pins them
// before each test and undoes this afterwards; that gives ttl, version and ratio decisions a
// single outcome.
constexpr double kDate = 1'700'000'000;
constexpr const char* kDevKey = "rcDevKey-0123456789";
constexpr const char* kToken = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

class RemoteConfigModel : public ::testing::Test {
 protected:
  void SetUp() override {
    previousClock_ = Platform::clock();
    Platform::setClock(clock_);
    previousBundle_ = Platform::mainBundle();
    Platform::setMainBundle(Bundle::withInfoDictionary(
        container_.directory().join("Game.app"),
        Value::Dictionary{{"CFBundleIdentifier", "com.example.rc"}, {"CFBundleShortVersionString", "2.4.1"}}));
    TKSDKRemoteDebugFeatureConfig::setRandomSource([this] { return draw_; });
  }
  void TearDown() override {
    // The source captured this fixture; left in place it could be called after the fixture is
    // gone.
    TKSDKRemoteDebugFeatureConfig::setRandomSource(nullptr);
    Platform::setMainBundle(previousBundle_);
    Platform::setClock(previousClock_);
  }

  static std::shared_ptr<TKSDKRCConfiguration> parse(const std::string& document, double date = kDate,
                                                     std::optional<TKSDKError>* error = nullptr) {
    return std::make_shared<TKSDKRCConfiguration>(document, date, error);
  }
  // A document whose only feature is the remote debugger with these settings.
  static std::string debugger(const std::string& settings) {
    return R"({"ver":"c-1","features":{"r_debugger":[{"data":{"v1":)" + settings + "}}]}}";
  }

  // A ratio above the draw takes the device in: at 0.5 a ratio of 0.7 includes it and 0.3 does
  // not.
  double draw_ = 0.5;
  ScopedTempContainer container_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kDate);
  std::shared_ptr<Clock> previousClock_;
  std::shared_ptr<Bundle> previousBundle_;
};

// The kind follows from the label's beginning: "defaulted" counts as default, "custom-default"
// does not. A missing or non-string label gives a custom configuration, the kind that is not
// accepted unsigned.
TEST_F(RemoteConfigModel, VersionLabelDecidesTheKind) {
  struct Case {
    const char* document;
    std::uint64_t type;
  };
  for (const Case& c : {Case{R"({"ver":"default-3"})", TKSDKRCConfiguration::Default},
                        Case{R"({"ver":"defaulted"})", TKSDKRCConfiguration::Default},
                        Case{R"({"ver":"custom-default"})", TKSDKRCConfiguration::Custom},
                        Case{R"({"features":{}})", TKSDKRCConfiguration::Custom},
                        Case{R"({"ver":17})", TKSDKRCConfiguration::Custom}}) {
    EXPECT_EQ(parse(c.document)->configType(), c.type) << c.document;
  }
}

TEST_F(RemoteConfigModel, RemoteDebuggerSettingsAreCheckedAgainstTheDocumentsDate) {
  struct Case {
    std::string settings;
    double date;
    bool present;
  };
  const std::string ttl2h = std::to_string(static_cast<long long>(kDate + 7200));
  const Case cases[] = {
      {R"({"ttl":)" + ttl2h + "}", kDate, true},
      {R"({"ttl":)" + std::to_string(static_cast<long long>(kDate + 1800)) + "}", kDate, false},  // 30 minutes
      {R"({"ttl":)" + std::to_string(static_cast<long long>(kDate - 10)) + "}", kDate, false},    // past
      {R"({"ttl":1e300})", kDate, true},                                                          // far future
      {R"({"ttl":)" + ttl2h + "}", 0, false},                                                     // no "x-tk-date"
      {R"({"ratio":1})", kDate, false},                                                           // ttl required
      {R"({"ttl":)" + ttl2h + R"(,"ratio":0})", kDate, false},                                    // nobody takes part
      {R"({"ttl":)" + ttl2h + R"(,"ratio":0.7})", kDate, true},                                   // 0.5 drawn
      {R"({"ttl":)" + ttl2h + R"(,"ratio":0.3})", kDate, false},
      {R"({"ttl":)" + ttl2h + R"(,"ratio":[1]})", kDate, false},
      {R"({"ttl":)" + ttl2h + R"(,"sdk_ver":"6.14.+"})", kDate, true},
      {R"({"ttl":)" + ttl2h + R"(,"sdk_ver":"6.13.+"})", kDate, false},
      {R"({"ttl":)" + ttl2h + R"(,"sdk_ver":"6.14.3"})", kDate, true},
      {R"({"ttl":)" + ttl2h + R"(,"sdk_ver":"6"})", kDate, false},
      {R"({"ttl":)" + ttl2h + R"(,"sdk_ver":"6.1.+"})", kDate, false},
      {R"({"ttl":)" + ttl2h + R"(,"app_ver":"2.4.+"})", kDate, true},
      {R"({"ttl":)" + ttl2h + R"(,"app_ver":"2.5.1"})", kDate, false},
      {R"({"ttl":"not a date"})", kDate, false},
      {R"({"ttl":{},"ratio":"x","counter":[],"sdk_ver":5,"app_ver":null,"tags":"t"})", kDate, false},
  };
  for (const Case& c : cases) {
    const auto config = parse(debugger(c.settings), c.date);
    EXPECT_EQ(config->getRemoteDebugFeatureConfig() != nullptr, c.present) << c.settings << " at " << c.date;
  }
}

// The limit is inclusive here: with a counter of 3, launch 3 reports and launch 4 does not.
// Without the feature even launch 0 is refused.
TEST_F(RemoteConfigModel, CounterBoundsTheLaunchesThatReport) {
  const auto config =
      parse(debugger(R"({"ttl":)" + std::to_string(static_cast<long long>(kDate + 7200)) + R"(,"counter":3})"));
  ASSERT_TRUE(config->getRemoteDebugFeatureConfig());
  EXPECT_EQ(config->getRemoteDebugFeatureConfig()->maxCount(), 3);
  EXPECT_TRUE(config->remoteDebugShouldReportFor(3));
  EXPECT_FALSE(config->remoteDebugShouldReportFor(4));
  EXPECT_FALSE(parse(R"({"ver":"c"})")->remoteDebugShouldReportFor(0));
}

TEST_F(RemoteConfigModel, BrokenDocumentsGiveAConfigurationWithoutFeaturesAndAnError) {
  // A hundred thousand open brackets must end in a parse error; a parser that recursed without a
  // limit could run out of stack here.
  const std::string deep(100000, '[');
  struct Case {
    std::optional<std::string> document;
    std::string domain;
  };
  // The domain tells two failures apart. A missing document, or valid JSON that is not a
  // dictionary, gets the SDK's own domain; text that does not parse gets the Cocoa one. An empty
  // string counts as text that does not parse, not as missing.
  for (const Case& c : {Case{std::nullopt, "com.trakelle.sdk.serialize"}, Case{"[1,2]", "com.trakelle.sdk.serialize"},
                        Case{"not json", "NSCocoaErrorDomain"}, Case{"", "NSCocoaErrorDomain"},
                        Case{deep, "NSCocoaErrorDomain"}, Case{R"({"ver":"default-1")", "NSCocoaErrorDomain"}}) {
    std::optional<TKSDKError> error;
    // Construction succeeds even on broken input and the error comes back through the pointer, so
    // a caller that needs to know has to pass one. Feature lookups on such an object return null.
    TKSDKRCConfiguration config(c.document, kDate, &error);
    ASSERT_TRUE(error) << c.document.value_or("(none)").substr(0, 40);
    EXPECT_EQ(error->domain(), c.domain);
    EXPECT_FALSE(config.getRemoteDebugFeatureConfig());
    EXPECT_EQ(config.featureSettings("exc_mngr"), nullptr);
  }
}

TEST_F(RemoteConfigModel, ArchiveKeepsTheDocumentAndTheEarlierDraw) {
  const std::string document = debugger(R"({"ttl":)" + std::to_string(static_cast<long long>(kDate + 7200)) +
                                        R"(,"ratio":0.6,"counter":9,"tags":["a"]})");
  draw_ = 0.1;  // takes part
  const auto original = parse(document);
  ASSERT_TRUE(original->getRemoteDebugFeatureConfig());
  const auto bytes = original->archived();
  ASSERT_TRUE(bytes);

  draw_ = 0.9;  // a new draw would leave the device out: the stored one must win
  const auto restored = TKSDKRCConfiguration::unarchived(*bytes);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->originalData(), document);
  EXPECT_EQ(restored->version(), "c-1");
  ASSERT_TRUE(restored->getRemoteDebugFeatureConfig());
  EXPECT_EQ(restored->getRemoteDebugFeatureConfig()->maxCount(), 9);
  EXPECT_EQ(Value(restored->getRemoteDebugFeatureConfig()->dictionary()),
            Value(original->getRemoteDebugFeatureConfig()->dictionary()));

  EXPECT_FALSE(TKSDKRCConfiguration::unarchived(Value::Data{'x', 'y'}));
  EXPECT_FALSE(TKSDKRCConfiguration::unarchived(Value::Data{}));
}

TEST_F(RemoteConfigModel, ExceptionManagerValidity) {
  const auto settings = [](const std::string& sdk, double ttl, int expire) {
    return R"({"ver":"c","features":{"exc_mngr":[{"data":{"v1":{"min":2,"ttl":)" +
           std::to_string(static_cast<long long>(ttl)) + R"(,"expire":)" + std::to_string(expire) + R"(,"sdk_ver":")" +
           sdk + R"("}}}]}})";
  };
  struct Case {
    std::string document;
    bool valid;
  };
  const Case cases[] = {
      {settings("6.14", kDate + 100, 3), true},
      {settings("7", kDate + 100, 3), false},
      {settings("6.14", kDate - 1, 3), false},
      {settings("6.14", kDate + 100, 0), false},
      {R"({"features":{"exc_mngr":[{"data":{"v1":{"min":2,"ttl":1e12,"expire":3}}}]}})", false},
      {R"({"features":{"exc_mngr":[{"data":{"v1":{"min":"x","ttl":[],"expire":{},"sdk_ver":1}}}]}})", false},
      {R"({"features":{"exc_mngr":{"data":1}}})", false},
  };
  for (const Case& c : cases) {
    const auto config = parse(c.document);
    EXPECT_EQ(TKSDKEXMConfiguration(config.get()).isValid(), c.valid) << c.document;
  }
  const TKSDKEXMConfiguration exm(parse(settings("6.14", kDate + 100, 3)).get());
  EXPECT_EQ(Value(exm.dictionary()),
            Value(Value::Dictionary{{"min", 2}, {"ttl", kDate + 100}, {"expire", 3}, {"sdk_ver", "6.14"}}));
  EXPECT_FALSE(TKSDKEXMConfiguration(nullptr).isValid());
}

// At least 32 leading digits are needed and those sent must all match: 32 pass, 31 fail, and one
// digit beyond the full signature fails too. Letter case does not matter.
TEST_F(RemoteConfigModel, SignatureHeaderMustMatchEnoughLeadingDigits) {
  const std::string document = R"({"ver":"custom-1","features":{}})";
  const auto config = parse(document);
  const std::string key = contract::defaultConfigurationValidationKey().value();
  // "ios" and "v1" must equal what the check uses by itself, since isConfigurationValid() is not
  // given them.
  const std::string good = TKSDKRCValidator::signatureWithMessage(document, kDevKey, "ios", "v1", kToken);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string oneWrong = good;
  // Index 40 lies past the 32 required digits, so a check that stopped there would accept this
  // header. Swapping 0 and 1 makes sure the digit really changes.
  oneWrong[40] = oneWrong[40] == '0' ? '1' : '0';
  std::string nonHex = good.substr(0, 40);
  nonHex[35] = 'g';

  struct Case {
    std::optional<std::string> header;
    bool valid;
    const char* result;
  };
  // An empty header is "invalid" while an absent one is "na", so the report can tell a bad
  // signature from none.
  const Case cases[] = {
      {good, true, "success"},
      {upper, true, "success"},
      {good.substr(0, 32), true, "success"},
      {good.substr(0, 31), false, "invalid"},
      {good.substr(0, 1), false, "invalid"},
      {std::string(), false, "invalid"},
      {good + "0", false, "invalid"},
      {oneWrong, false, "invalid"},
      {nonHex, false, "invalid"},
      {std::string(64, '0'), false, "invalid"},
      {std::nullopt, false, "na"},
  };
  for (const Case& c : cases) {
    std::string result;
    EXPECT_EQ(TKSDKRCValidator::isConfigurationValid(*config, c.header, std::string(kToken), kDevKey, key, &result),
              c.valid)
        << c.header.value_or("(none)");
    EXPECT_EQ(result, c.result) << c.header.value_or("(none)");
  }
}

TEST_F(RemoteConfigModel, DefaultConfigurationsUseTheBuiltInKeyAndMayComeUnsigned) {
  const std::string document = R"({"ver":"default-2","features":{}})";
  const auto config = parse(document);
  const std::string key = contract::defaultConfigurationValidationKey().value();
  std::string result;
  EXPECT_TRUE(
      TKSDKRCValidator::isConfigurationValid(*config, std::nullopt, std::string(kToken), kDevKey, key, &result));
  EXPECT_EQ(result, "na");
  const std::string withKey = TKSDKRCValidator::signatureWithMessage(document, key, "ios", "v1", "");
  EXPECT_TRUE(TKSDKRCValidator::isConfigurationValid(*config, withKey, std::string(kToken), kDevKey, key, &result));
  // Signed the way a custom one is: not the service's default configuration.
  const std::string withDevKey = TKSDKRCValidator::signatureWithMessage(document, kDevKey, "ios", "v1", kToken);
  EXPECT_FALSE(TKSDKRCValidator::isConfigurationValid(*config, withDevKey, std::string(kToken), kDevKey, key, &result));
  EXPECT_EQ(result, "invalid");
}

// A game without a usable bundle identifier keeps its configuration under the same
// stand-in name as its container, never under a name made of "(null)" nor one no store
// can have; the longest usable identifier still names a store.
TEST_F(RemoteConfigModel, StoreOfAGameWithoutAnIdentifierIsNamedAfterTheStandIn) {
  const std::string standIn = "group." + std::string(Bundle::kUnknownIdentifier) + ".trakelle.remotecontrol";
  const std::string longest(Bundle::kLongestUsableIdentifier, 'g');
  const struct {
    std::optional<std::string> identifier;
    std::string suite;
  } cases[] = {
      {"com.example.rc", "group.com.example.rc.trakelle.remotecontrol"},
      {longest, "group." + longest + ".trakelle.remotecontrol"},
      {std::nullopt, standIn},
      {"", standIn},
      {"a/b", standIn},
      {"com.example/../../x", standIn},
      {".", standIn},
      {"..", standIn},
      {longest + "g", standIn},
      {std::string(312, 'x'), standIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier.value_or("(nothing)").substr(0, 40));
    const std::string suite = TKSDKRCUserDefaultsStorage::suiteName(c.identifier);
    EXPECT_EQ(suite, c.suite);
    EXPECT_NE(UserDefaults::suite(suite), nullptr) << "no store can be opened under " << suite;
  }
}

TEST_F(RemoteConfigModel, FetchIntervalAndTimeoutSettings) {
  auto storage = std::make_shared<TKSDKRCUserDefaultsStorage>("id42", "com.example.rc");
  const auto settings = [&](Value::Dictionary properties) {
    return TKSDKRCSettings("id42", "com.example.rc", kDevKey, Value(std::move(properties)), storage);
  };
  struct TimeoutCase {
    Value::Dictionary properties;
    double timeout;
  };
  for (const auto& c :
       {TimeoutCase{{}, 10}, TimeoutCase{{{"ConnectionTimeout", 0}}, 10}, TimeoutCase{{{"ConnectionTimeout", -3}}, 10},
        TimeoutCase{{{"ConnectionTimeout", "x"}}, 10}, TimeoutCase{{{"ConnectionTimeout", 2.5}}, 2.5}}) {
    EXPECT_EQ(settings(c.properties).fetchTimeout(), c.timeout);
  }

  auto plain = settings({});
  EXPECT_TRUE(plain.hasMinimumFetchIntervalElapsed());  // never fetched
  EXPECT_EQ(plain.minimumFetchInterval(), 86400);       // nothing stored reads as a day
  plain.setMinimumFetchInterval(-5);
  EXPECT_EQ(storage->minimumFetchInterval(), 86400);
  plain.setMinimumFetchInterval(0);
  EXPECT_EQ(plain.minimumFetchInterval(), 86400);
  plain.setMinimumFetchInterval(100);
  plain.setLastFetchTimeInterval(clock_->now());
  clock_->advance(100);
  EXPECT_FALSE(plain.hasMinimumFetchIntervalElapsed());  // strictly more than the interval
  clock_->advance(1);
  EXPECT_TRUE(plain.hasMinimumFetchIntervalElapsed());

  auto fromPlist = settings({{"MinimumFetchInterval", 60}});
  fromPlist.setLastFetchTimeInterval(clock_->now());
  clock_->advance(30);
  EXPECT_FALSE(fromPlist.hasMinimumFetchIntervalElapsed());
  clock_->advance(31);
  EXPECT_TRUE(fromPlist.hasMinimumFetchIntervalElapsed());

  // A fetch time ahead of the clock does not hold fetches off until then.
  storage->setLastFetchTimeInterval(clock_->now() + 10 * 86400);
  EXPECT_TRUE(plain.hasMinimumFetchIntervalElapsed());
}

TEST_F(RemoteConfigModel, StoreKeepsEachAppApartAndReadsDamageAsNothing) {
  TKSDKRCUserDefaultsStorage first("id1", "com.example.rc");
  TKSDKRCUserDefaultsStorage second("id2", "com.example.rc");
  first.setConfigurationData(Value::Data{1, 2, 3});
  first.setConfigurationData(std::nullopt);  // never erases
  first.setLastFetchTimeInterval(0);         // not written
  first.setDaysToExpireInterval(123);
  EXPECT_EQ(first.configurationData(), (Value::Data{1, 2, 3}));
  EXPECT_EQ(first.daysToExpireInterval(), 123);
  EXPECT_FALSE(second.configurationData());

  // These raw writes get past the typed setters and leave text where a number and bytes belong;
  // the getters must then read as if nothing were stored.
  first.setUserDefaultsValue(Value("text"), TKSDKRCUserDefaultsStorage::kLastFetchTimeIntervalKey);
  first.setUserDefaultsValue(Value("text"), TKSDKRCUserDefaultsStorage::kConfigurationDataKey);
  EXPECT_EQ(first.lastFetchTimeInterval(), 0);
  EXPECT_FALSE(first.configurationData());
  first.resetDaysToExpireInterval();
  EXPECT_EQ(first.daysToExpireInterval(), 0);
  first.resetUserDefaults();
  EXPECT_FALSE(first.configurationData());
}

TEST_F(RemoteConfigModel, ReportCarriesOnlyWhatIsKnown) {
  TKSDKRCMetadata metadata;
  metadata.latency = 35;
  metadata.responseCode = 200;
  // The one latency value is reported under both "latency" and "delay"; fields never set produce
  // no key.
  EXPECT_EQ(Value(metadata.dictionary()), Value(Value::Dictionary{{"latency", 35}, {"delay", 35}, {"res_code", 200}}));
  // An empty cache status is treated like an unset one, so the report gets no nested dictionary
  // with an empty entry.
  metadata.CDNCFCacheStatus = "";
  EXPECT_FALSE(metadata.dictionary().contains("cdn_cache_status"));
  metadata.CDNCFCacheStatus = "HIT";
  metadata.validationResult = "success";
  metadata.configVersion = "c-1";
  metadata.errorDescription = "boom";
  const auto report = metadata.dictionary();
  EXPECT_EQ(report.at("cdn_cache_status"), Value(Value::Dictionary{{"cf_cache_status", "HIT"}}));
  EXPECT_EQ(report.at("sig"), Value("success"));
  EXPECT_EQ(report.at("c_ver"), Value("c-1"));
  EXPECT_EQ(report.at("error"), Value("boom"));
}

}  // namespace
}  // namespace trakelle
