#include <atomic>

#include "platform/app/Bundle.h"
#include "skan/TKSDKReengagement.h"
#include "skan/TKSDKSKANController.h"
#include "skan_test_support.h"

namespace trakelle {
namespace {

TEST(ReengagementLinkTest, OnlyAUniversalLinkCarriesATag) {
  const auto defaults = TKSDKReengagementSettings::fromBundle(nullptr);
  ASSERT_EQ(defaults.parameters, std::vector<std::string>{"AdAttributionKitReengagementOpen"});
  EXPECT_EQ(defaults.lifetime, 35.0 * 24 * 3600);

  struct Case {
    std::string link;
    std::optional<std::string> tag;
  };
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
  EXPECT_EQ(TKSDKReengagement::tagInLink("https://x.example/?re=B&aak_tag=A", settings), "A");
  EXPECT_EQ(TKSDKReengagement::tagInLink("https://x.example/?AdAttributionKitReengagementOpen=C", settings),
            std::nullopt);

  // A setting of the wrong shape leaves its default.
  for (const auto& info : std::vector<Value::Dictionary>{
           {{"TrakelleReengagementTagParameters", Value("aak_tag")}, {"TrakelleReengagementTagLifetime", Value(-1)}},
           {{"TrakelleReengagementTagParameters", Value(Value::Array{Value("a"), Value(3)})},
            {"TrakelleReengagementTagLifetime", Value("600")}},
           {{"TrakelleReengagementTagParameters", Value(Value::Array{})}}}) {
    const auto wrong = TKSDKReengagementSettings::fromBundle(Bundle::withInfoDictionary("/app", info).get());
    EXPECT_EQ(wrong.parameters, std::vector<std::string>{"AdAttributionKitReengagementOpen"});
    EXPECT_EQ(wrong.lifetime, TKSDKReengagementSettings::kDefaultLifetime);
  }
}

// The controller with only what an opening and the switch reach: no service is asked here.
class ReengagementOpeningTest : public SKANTestBase {
 protected:
  explicit ReengagementOpeningTest(std::string version = "18.2") : SKANTestBase(std::move(version)) {}
  void SetUp() override {
    SKANTestBase::SetUp();
    clock_->setNow(1800000000);
    TKSDKSKANHost host;
    host.queue = queue_;
    host.storage = storage_;
    host.isDisabled = [disabled = disabled_] { return disabled->load(); };
    controller_ = TKSDKSKANController::make(std::move(host));
  }
  void TearDown() override {
    queue_->sync([] {});
    controller_.reset();
    SKANTestBase::TearDown();
  }
  void open(const std::string& link) {
    controller_->didOpenWithUniversalLink(link);
    queue_->sync([] {});
  }

  static constexpr const char* kTaggedLink = "https://game.example.com/promo?AdAttributionKitReengagementOpen=T-42";
  std::shared_ptr<std::atomic<bool>> disabled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TKSDKSKANController> controller_;
};

TEST_F(ReengagementOpeningTest, ATaggedOpeningOpensAWindowForTheConfiguredTime) {
  open("https://game.example.com/promo?deep_link_value=level3");
  EXPECT_EQ(TKSDKReengagement::liveTag(*storage_), std::nullopt);
  open(kTaggedLink);
  EXPECT_EQ(TKSDKReengagement::liveTag(*storage_), "T-42");
  clock_->advance(TKSDKReengagementSettings::kDefaultLifetime - 1);
  EXPECT_EQ(TKSDKReengagement::liveTag(*storage_), "T-42");
  clock_->advance(1);
  EXPECT_EQ(TKSDKReengagement::liveTag(*storage_), std::nullopt);
}

// Switched off, neither framework hears of a value, and an opening leaves no tag behind.
TEST_F(ReengagementOpeningTest, TheSwitchTurnsOffBothFrameworks) {
  disabled_->store(true);
  open(kTaggedLink);
  EXPECT_EQ(controller_->registerAppForAdNetworkAttribution(), std::nullopt);
  EXPECT_EQ(controller_->willUpdateConversionValue("level_up", std::nullopt), 0);
  settle();
  EXPECT_EQ(TKSDKReengagement::liveTag(*storage_), std::nullopt);
  EXPECT_TRUE(Platform::skAdNetwork()->calls().empty());
  EXPECT_TRUE(Platform::adAttributionKit()->calls().empty());
}

class ReengagementOn17Test : public ReengagementOpeningTest {
 protected:
  ReengagementOn17Test() : ReengagementOpeningTest("17.6") {}
};

TEST_F(ReengagementOn17Test, SystemsBefore18KeepNoTag) {
  open(kTaggedLink);
  EXPECT_EQ(TKSDKReengagement::liveTag(*storage_), std::nullopt);
}

}  // namespace
}  // namespace trakelle
