/*
 * Checks how a universal link that carries a re-engagement tag opens a measuring window of its own
 * beside the install's window. The tag is taken from the link, kept in storage with the end of its
 * window, and given back by liveTag only while that window runs. The engine tests write the tag
 * straight to storage and look at the calls that reach SKAdNetwork and AdAttributionKit; the
 * controller tests open links and flip the off switch instead. The fixtures take a system version,
 * because links leave a tag only from 18.4 and a kept tag affects the engine only from 17.4.
 */
#include <atomic>
#include <cmath>
#include <limits>

#include "platform/app/Bundle.h"
#include "skan/TKSDKReengagement.h"
#include "skan/TKSDKSKANController.h"
#include "skan/TKSDKSKAdNetwork.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "skan_test_support.h"

namespace trakelle {
namespace {

// The first item with a non-empty value gives the tag, after percent-decoding: T%2F4 becomes T/4.
// The decoded text is what counts, so %20 and %0A refuse the tag for the space and line break they
// stand for. A custom scheme such as mygame gives no tag, even with the right item.
TEST(ReengagementLinkTest, OnlyAUniversalLinkCarriesATag) {
  const auto defaults = TKSDKReengagementSettings::fromBundle(nullptr);
  ASSERT_EQ(defaults.parameters, std::vector<std::string>{"AdAttributionKitReengagementOpen"});
  EXPECT_EQ(defaults.lifetime, std::nullopt) << "unset, a re-engagement lasts as long as the install's window";

  struct Case {
    std::string link;
    std::optional<std::string> tag;
  };
  // One character over the limit; such a tag is refused, not cut short.
  const std::string longTag(TKSDKReengagementSettings::kMaxTagLength + 1, 'a');
  for (const auto& c : std::vector<Case>{
           {"https://game.example.com/promo?AdAttributionKitReengagementOpen=T-42", "T-42"},
           {"https://game.example.com/p?a=1&AdAttributionKitReengagementOpen=T%2F4&b=2", "T/4"},
           {"https://game.example.com/p?AdAttributionKitReengagementOpen=&AdAttributionKitReengagementOpen=T2", "T2"},
           {"https://game.example.com/p?AdAttributionKitReengagementOpen=T%2042", std::nullopt},
           {"https://game.example.com/p?AdAttributionKitReengagementOpen=T%0A1", std::nullopt},
           {"https://game.example.com/p?AdAttributionKitReengagementOpen=" + longTag, std::nullopt},
           {"https://game.example.com/p?AdAttributionKitReengagementOpen", std::nullopt},
           {"https://game.example.com/p?deep_link_value=level3", std::nullopt},
           {"mygame://open?AdAttributionKitReengagementOpen=T-1", std::nullopt},
           {"not a link", std::nullopt},
       }) {
    EXPECT_EQ(TKSDKReengagement::tagInLink(c.link, defaults), c.tag) << c.link;
  }
}

TEST(ReengagementLinkTest, TheAppSetsWhichItemsCarryTheTagAndHowLongItIsKept) {
  const auto bundle = Bundle::withInfoDictionary(
      "/app", {{"TrakelleReengagementTagParameters", Value(Value::Array{Value("aak_tag"), Value("re")})},
               {"TrakelleReengagementTagLifetime", Value(600)}});
  const auto settings = TKSDKReengagementSettings::fromBundle(bundle.get());
  EXPECT_EQ(settings.lifetime, 600);
  // The order in the setting decides, not the order in the link: "re" comes first in the link, but
  // aak_tag is first in the list, so A wins. The app's list also replaces the default name, so the
  // default item in the next link is not read.
  EXPECT_EQ(TKSDKReengagement::tagInLink("https://x.example/?re=B&aak_tag=A", settings), "A");
  EXPECT_EQ(TKSDKReengagement::tagInLink("https://x.example/?AdAttributionKitReengagementOpen=C", settings),
            std::nullopt);

  // A setting of the wrong shape leaves its default.
  for (const auto& info : std::vector<Value::Dictionary>{
           {{"TrakelleReengagementTagParameters", Value("aak_tag")}, {"TrakelleReengagementTagLifetime", Value(-1)}},
           {{"TrakelleReengagementTagParameters", Value(Value::Array{Value("a"), Value(3)})},
            {"TrakelleReengagementTagLifetime", Value("600")}},
           {{"TrakelleReengagementTagParameters", Value(Value::Array{})}}}) {
    // A list is taken whole or not at all: a single number in it discards the list, and an empty
    // list counts as unset. A negative lifetime or one given as text stays unset too.
    const auto wrong = TKSDKReengagementSettings::fromBundle(Bundle::withInfoDictionary("/app", info).get());
    EXPECT_EQ(wrong.parameters, std::vector<std::string>{"AdAttributionKitReengagementOpen"});
    EXPECT_EQ(wrong.lifetime, std::nullopt);
  }
}

TKSDKReengagementSettings defaultSettings() { return TKSDKReengagementSettings::fromBundle(nullptr); }

class ReengagementWindowTest : public SKANTestBase {
 protected:
  explicit ReengagementWindowTest(std::string version = "18.4") : SKANTestBase(std::move(version)) {}
  void SetUp() override {
    SKANTestBase::SetUp();
    clock_->setNow(1800000000);
  }
  // An install whose rule set has a 24-hour window, its first value handed over in it.
  std::shared_ptr<TKSDKSKAdNetwork> installedEngine() {
    // No adapter is passed here, so the values show up as calls on Platform's SKAdNetwork and
    // AdAttributionKit.
    auto engine = std::make_shared<TKSDKSKAdNetwork>(queue_, storage_, delegate_);
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_EQ(engine->didReceiveConfiguration(json(R"({"sk_rules":{"ev":["a","b","c","d"],"wi":24}})")),
              TKSDKSKAdNetworkStatus::NewApplied);
    EXPECT_EQ(engine->willUpdateConversionValueWithName("a", std::nullopt), 1);
    // Waits for the first value to be handed over, so its calls cannot land after a test has
    // cleared the recorded ones.
    settle();
    return engine;
  }
  // The expected tagged update; it differs from the plain one only in the call's name and the tag.
  static AdAttributionKit::Call tagged(std::int64_t value, const std::string& tag) {
    return {std::string(AdAttributionKit::kUpdateWithTagCall), value, "low", false, tag};
  }
};

// A re-engagement days after the install has a window of its own: its values reach the
// tagged update alone, and stop when that window ends.
TEST_F(ReengagementWindowTest, AReengagementAfterTheInstallWindowIsMeasuredInItsOwn) {
  auto engine = installedEngine();
  clock_->advance(2 * 24 * 3600);
  // Two days are past the 24-hour window, so the value stays at 1 and the later "b" can give 1 | 2
  // = 3.
  EXPECT_EQ(engine->willUpdateConversionValueWithName("b", std::nullopt), TKSDKSKAdNetworkResult::WindowEnded);

  // The stored rules have wi 24, so this window is 24 hours as well. The engine was made before
  // the tag was kept and still has to pick it up, so it cannot rely on what storage held at
  // construction.
  TKSDKReengagement::remember(*storage_, "RE-3", clock_->now() + defaultSettings().windowLength(*storage_));
  Platform::skAdNetwork()->clearCalls();
  Platform::adAttributionKit()->clearCalls();
  EXPECT_TRUE(engine->isMeasuring());
  EXPECT_EQ(engine->willUpdateConversionValueWithName("b", std::nullopt), 3);
  settle();
  EXPECT_EQ(Platform::adAttributionKit()->calls(), (std::vector<AdAttributionKit::Call>{tagged(3, "RE-3")}));
  EXPECT_TRUE(Platform::skAdNetwork()->calls().empty()) << "the install's window has ended";

  // The clock now stands exactly at the stored end, which no longer belongs to the window.
  clock_->advance(24 * 3600);
  EXPECT_FALSE(engine->isMeasuring());
  EXPECT_EQ(engine->willUpdateConversionValueWithName("c", std::nullopt), TKSDKSKAdNetworkResult::WindowEnded);
}

// Within the install's window a re-engagement adds its tagged update; the install's own
// conversion (SKAdNetwork and the plain update) keeps getting every value.
TEST_F(ReengagementWindowTest, DuringBothWindowsTheInstallKeepsItsValues) {
  auto engine = installedEngine();
  TKSDKReengagement::remember(*storage_, "RE-2", clock_->now() + 3600);
  Platform::skAdNetwork()->clearCalls();
  Platform::adAttributionKit()->clearCalls();
  EXPECT_EQ(engine->willUpdateConversionValueWithName("b", std::nullopt), 3);
  settle();
  // The plain update for the install comes first, then the tagged one for the re-engagement; both
  // carry 1 | 2 = 3.
  const auto calls = Platform::adAttributionKit()->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (AdAttributionKit::Call{std::string(AdAttributionKit::kUpdateCall), 3, "low", false, {}}));
  EXPECT_EQ(calls[1], tagged(3, "RE-2"));
  EXPECT_EQ(Platform::skAdNetwork()->calls().size(), 1u);
}

class ReengagementWindowOn173Test : public ReengagementWindowTest {
 protected:
  ReengagementWindowOn173Test() : ReengagementWindowTest("17.3") {}
};

// Before 17.4 a kept tag changes nothing: the install's window ends the values.
TEST_F(ReengagementWindowOn173Test, AKeptTagDoesNotReopenTheWindow) {
  auto engine = installedEngine();
  clock_->advance(2 * 24 * 3600);
  // This end is still an hour ahead, so it is the system version, not the time, that keeps the
  // window shut.
  TKSDKReengagement::remember(*storage_, "RE-3", clock_->now() + 3600);
  Platform::skAdNetwork()->clearCalls();
  EXPECT_FALSE(engine->isMeasuring());
  EXPECT_EQ(engine->willUpdateConversionValueWithName("b", std::nullopt), TKSDKSKAdNetworkResult::WindowEnded);
  settle();
  EXPECT_TRUE(Platform::skAdNetwork()->calls().empty());
  EXPECT_TRUE(Platform::adAttributionKit()->calls().empty());
}

// The stored end of a window is outside input: one no window opened now could reach, one
// already past, or one that is not a number means no window, and the tag goes.
TEST_F(ReengagementWindowTest, AStoredEndNoOpeningCouldHaveWrittenIsDropped) {
  const double inf = std::numeric_limits<double>::infinity();
  const double now = clock_->now();
  // The latest end an opening could write now is now + window, so that value is still live and one
  // second more is not. At the other side, now itself is already over while now + 60 is live.
  const double window = defaultSettings().windowLength(*storage_);
  struct Case {
    double stored;
    bool live;
  };
  for (const auto& c :
       {Case{1e300, false}, Case{inf, false}, Case{now + window + 1, false}, Case{now + window, true},
        Case{now + 60, true}, Case{now, false}, Case{-1, false}, Case{-inf, false}, Case{std::nan(""), false}}) {
    SCOPED_TRACE(c.stored);
    // Written anew for each case, because reading a refused end drops the tag.
    TKSDKReengagement::remember(*storage_, "RE-1", c.stored);
    EXPECT_EQ(TKSDKReengagement::liveTag(*storage_, defaultSettings()).has_value(), c.live);
  }
  // An end this far off must not come into reach as time passes. Nothing reads the tag before the
  // clock moves, so the refusal is made ten years later.
  TKSDKReengagement::remember(*storage_, "RE-1", 1e300);
  clock_->advance(10.0 * 365 * 24 * 3600);
  EXPECT_EQ(TKSDKReengagement::liveTag(*storage_, defaultSettings()), std::nullopt);
}

// The controller with only what an opening and the switch reach: no service is asked here.
class ReengagementOpeningTest : public SKANTestBase {
 protected:
  explicit ReengagementOpeningTest(std::string version = "18.4") : SKANTestBase(std::move(version)) {}
  void SetUp() override {
    SKANTestBase::SetUp();
    clock_->setNow(1800000000);
    TKSDKSKANHost host;
    host.queue = queue_;
    host.storage = storage_;
    // The lambda holds its own share of the flag, so the flag stays valid for as long as the host
    // keeps the lambda. It is loaded on each call, which lets switchTo change the answer later.
    host.isDisabled = [disabled = disabled_] { return disabled->load(); };
    controller_ = TKSDKSKANController::make(std::move(host));
  }
  void TearDown() override {
    // Lets queued work finish while the controller still exists, before the fixture releases it.
    queue_->sync([] {});
    controller_.reset();
    SKANTestBase::TearDown();
  }
  void open(const std::string& link) {
    controller_->didOpenWithUniversalLink(link);
    // The empty synchronous block waits for the work that the opening put on the queue, so a test
    // can check the result at once.
    queue_->sync([] {});
  }
  void switchTo(bool off) {
    // The flag changes before the controller is told, so code that asks isDisabled during the
    // change sees the new state.
    disabled_->store(off);
    controller_->didChangeSKAdNetworkDisabled(off);
    queue_->sync([] {});
  }
  // Reads storage directly and not through the controller, so it shows what was kept even while
  // the controller is switched off.
  std::optional<std::string> liveTag() { return TKSDKReengagement::liveTag(*storage_, defaultSettings()); }

  static constexpr const char* kTaggedLink = "https://game.example.com/promo?AdAttributionKitReengagementOpen=T-42";
  std::shared_ptr<std::atomic<bool>> disabled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TKSDKSKANController> controller_;
};

// The window lasts as long as the install's rule window, or as the app's setting says.
TEST_F(ReengagementOpeningTest, ATaggedOpeningOpensAWindowAsLongAsTheInstallWindow) {
  open("https://game.example.com/promo?deep_link_value=level3");
  EXPECT_EQ(liveTag(), std::nullopt);
  // Stored before the opening, because the window's end is fixed when the link opens: 48 * 3600 =
  // 172800 seconds. The tag is live at 172799 and gone at 172800.
  storage_->setSKRules(Value::Dictionary{{"sk_rules", Value(Value::Dictionary{{"wi", Value(48)}})}});
  open(kTaggedLink);
  EXPECT_EQ(liveTag(), "T-42");
  clock_->advance(48 * 3600 - 1);
  EXPECT_EQ(liveTag(), "T-42");
  clock_->advance(1);
  EXPECT_EQ(liveTag(), std::nullopt);

  const auto settings = TKSDKReengagementSettings::fromBundle(
      Bundle::withInfoDictionary("/app", {{"TrakelleReengagementTagLifetime", Value(600)}}).get());
  // The app's setting comes before the rules: 600 seconds, although wi is 48 in storage.
  EXPECT_EQ(settings.windowLength(*storage_), 600);
  // A "wi" given as text is not read as a number, so the default window applies.
  storage_->setSKRules(Value::Dictionary{{"sk_rules", Value(Value::Dictionary{{"wi", Value("48")}})}});
  EXPECT_EQ(defaultSettings().windowLength(*storage_), TKSDKReengagementSettings::kDefaultWindow);
}

// Switched off, neither framework hears of a value, an opening leaves no tag behind, and a
// tag kept from before is dropped, so switching back on does not measure it again.
TEST_F(ReengagementOpeningTest, TheSwitchTurnsOffBothFrameworks) {
  open(kTaggedLink);
  ASSERT_EQ(liveTag(), "T-42");
  switchTo(true);
  EXPECT_EQ(liveTag(), std::nullopt) << "switching off drops the kept tag";
  open(kTaggedLink);
  EXPECT_EQ(controller_->registerAppForAdNetworkAttribution(), std::nullopt);
  EXPECT_EQ(controller_->willUpdateConversionValue("level_up", std::nullopt), 0);
  switchTo(false);
  // A call that was only held back by the switch would arrive here, so the empty call lists below
  // also cover the time after switching on again.
  settle();
  EXPECT_EQ(liveTag(), std::nullopt) << "an opening while switched off keeps no tag";
  EXPECT_TRUE(Platform::skAdNetwork()->calls().empty());
  EXPECT_TRUE(Platform::adAttributionKit()->calls().empty());
}

class ReengagementBefore184Test : public ReengagementOpeningTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // GetParam works in the constructor because GoogleTest sets the parameter before it makes the
  // fixture, and the base needs the version by then.
  ReengagementBefore184Test() : ReengagementOpeningTest(GetParam()) {}
};

// Before 18.4 a link neither keeps a tag nor brings the engine up.
TEST_P(ReengagementBefore184Test, ALinkChangesNothing) {
  open(kTaggedLink);
  // A second round covers work that the opening itself may have put on the queue while the first
  // one ran.
  queue_->sync([] {});
  EXPECT_EQ(liveTag(), std::nullopt);
  EXPECT_TRUE(log_->textsContaining("[SKAd] Loaded configuration").empty());
}

INSTANTIATE_TEST_SUITE_P(Systems, ReengagementBefore184Test, ::testing::Values("17.3", "17.6", "18.3.1"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so 18.3.1 becomes iOS_18_3_1.
                           for (char& ch : name) ch = ch == '.' ? '_' : ch;
                           return "iOS_" + name;
                         });

}  // namespace
}  // namespace trakelle
