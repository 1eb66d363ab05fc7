#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "facade/TKSDKFacadeAccess.h"
#include "FacadeE2E.h"
#include "SandboxAttribution.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/data/Json.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/time/ManualClock.h"
#include "request/TKSDKServiceContract.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "support/RecordingLogClient.h"
#include "trakelle/TrakelleDeepLink.h"
#include "trakelle/TrakelleDelegates.h"
#include "trakelle/TrakelleUserActivity.h"

namespace trakelle {
namespace {

// What the app's delegates heard, in order.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Value> conversions;
  std::vector<TKSDKError> conversionErrors;
  std::vector<Value> appOpens;
  std::vector<TKSDKError> appOpenErrors;
  std::vector<TrakelleDeepLinkResult> deepLinks;
  std::vector<std::string> headerRequests;

  template <class F>
  bool waitFor(F done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done(*this); });
  }
  template <class F>
  void record(F change) {
    {
      std::lock_guard lock(mutex);
      change(*this);
    }
    changed.notify_all();
  }
};

class Attribution : public FacadeE2E {
 protected:
  std::shared_ptr<TrakelleLibDelegate> libDelegate(bool success = true, bool failure = true) {
    auto d = std::make_shared<TrakelleLibDelegate>();
    auto heard = heard_;
    if (success)
      d->onConversionDataSuccess = [heard](const Value& v) {
        heard->record([&](Heard& h) { h.conversions.push_back(v); });
      };
    if (failure)
      d->onConversionDataFail = [heard](const TKSDKError& e) {
        heard->record([&](Heard& h) { h.conversionErrors.push_back(e); });
      };
    d->onAppOpenAttribution = [heard](const Value& v) { heard->record([&](Heard& h) { h.appOpens.push_back(v); }); };
    d->onAppOpenAttributionFailure = [heard](const TKSDKError& e) {
      heard->record([&](Heard& h) { h.appOpenErrors.push_back(e); });
    };
    return d;
  }
  std::shared_ptr<TrakelleDeepLinkDelegate> deepLinkDelegate() {
    auto d = std::make_shared<TrakelleDeepLinkDelegate>();
    d->didResolveDeepLink = [heard = heard_](const TrakelleDeepLinkResult& r) {
      heard->record([&](Heard& h) { h.deepLinks.push_back(r); });
    };
    return d;
  }
  // A configured facade without the search-ads launch, with the delegates given.
  std::shared_ptr<TrakelleLib> app(const std::shared_ptr<TrakelleLibDelegate>& lib,
                                   const std::shared_ptr<TrakelleDeepLinkDelegate>& deep = nullptr) {
    auto facade = this->facade();
    facade->setDisableCollectASA(true);
    facade->setDelegate(lib);
    if (deep) facade->setDeepLinkDelegate(deep);
    // The facade holds delegates weakly; the app keeps them, as this test does.
    keepAlive_.push_back(lib);
    keepAlive_.push_back(deep);
    return facade;
  }
  std::size_t heardCount(std::vector<Value> Heard::*list) {
    std::lock_guard lock(heard_->mutex);
    return ((*heard_).*list).size();
  }
  bool waitForConversions(std::size_t n) {
    return heard_->waitFor([n](Heard& h) { return h.conversions.size() >= n; });
  }
  // The launch requests (first or later) that reached the sandbox, in order.
  std::vector<SandboxRequest> launches() const {
    std::vector<SandboxRequest> out;
    for (auto& r : sandbox().requests()) {
      if (r.endpoint == SandboxEndpoint::FirstLaunch || r.endpoint == SandboxEndpoint::Launch) out.push_back(r);
    }
    return out;
  }
  // Waits (on real time: the transport is real) until `n` launches were answered.
  bool waitForLaunches(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      std::size_t answered = 0;
      for (const auto& launch : launches()) answered += launch.answerStatus ? 1 : 0;
      if (answered >= n) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const Sandbox& sandbox() const { return const_cast<Attribution*>(this)->FacadeE2E::sandbox(); }
  using FacadeE2E::sandbox;

  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  std::vector<std::shared_ptr<void>> keepAlive_;
};

std::string textAt(const Value& dictionary, std::string_view key) {
  const Value* value = dictionary.find(key);
  return value && value->isString() ? *value->asString() : std::string();
}

// ---- conversion data -------------------------------------------------------------------------

// The first answer says "first launch" once; a restart gets the cached copy, without a
// request and without the flag; the request is signed as the service checks it.
TEST_F(Attribution, ConversionDataIsFirstLaunchOnceThenCachedAcrossARestart) {
  auto delegate = libDelegate();
  app(delegate)->start();
  ASSERT_TRUE(waitForConversions(1));
  {
    std::lock_guard lock(heard_->mutex);
    EXPECT_EQ(*heard_->conversions[0].find("is_first_launch"), Value(true));
    EXPECT_EQ(textAt(heard_->conversions[0], "campaign"), "spring_sale");
  }
  const auto fetched = requests(SandboxEndpoint::ConversionData);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_TRUE(fetched[0].passed("tk_sig")) << failedChecks(fetched[0]);
  EXPECT_TRUE(fetched[0].allChecksPassed()) << failedChecks(fetched[0]);
  relaunch();

  app(delegate)->start();
  ASSERT_TRUE(waitForConversions(2));
  std::lock_guard lock(heard_->mutex);
  EXPECT_EQ(*heard_->conversions[1].find("is_first_launch"), Value(false));
  EXPECT_EQ(textAt(heard_->conversions[1], "campaign"), "spring_sale");
  EXPECT_EQ(requests(SandboxEndpoint::ConversionData).size(), 1u);
}

// Failures reach onConversionDataFail with the service's reason or the status, store
// nothing and so are asked again; a 404 with a body is an organic install and is cached.
TEST_F(Attribution, ConversionDataFailuresAndTheOrganicInstall) {
  auto delegate = libDelegate();
  auto lib = app(delegate);
  struct Case {
    SandboxAnswer answer;
    std::string message;
  } failures[] = {
      {SandboxAnswer::withStatus(404, ""), "NSData parameter is `nil`"},
      {SandboxAnswer::withStatus(500, R"({"error_reason": "service busy"})"), "service busy"},
      {SandboxAnswer::withStatus(400, R"({"error_reason": 7})"), "Error with status code: 400"},
  };
  std::size_t expected = 0;
  for (auto& failure : failures) {
    sandbox().script(SandboxEndpoint::ConversionData, failure.answer);
    lib->start();
    ++expected;
    ASSERT_TRUE(heard_->waitFor([&](Heard& h) { return h.conversionErrors.size() >= expected; }));
    std::lock_guard lock(heard_->mutex);
    EXPECT_EQ(heard_->conversionErrors.back().localizedDescription(), failure.message);
    advance(6);
  }
  // 500 is asked three times (two retries).
  EXPECT_EQ(requests(SandboxEndpoint::ConversionData).size(), 5u);

  sandbox().script(SandboxEndpoint::ConversionData,
                   SandboxAnswer::withStatus(404, R"({"error_reason": "not found", "status_code": 404, "x": "y"})"));
  lib->start();
  ASSERT_TRUE(waitForConversions(1));
  advance(6);
  lib->start();
  ASSERT_TRUE(waitForConversions(2));
  std::lock_guard lock(heard_->mutex);
  for (const auto& organic : heard_->conversions) {
    EXPECT_EQ(textAt(organic, "tk_status"), "Organic");
    EXPECT_EQ(textAt(organic, "tk_message"), "organic install");
    EXPECT_EQ(textAt(organic, "x"), "y");
    EXPECT_EQ(organic.find("error_reason"), nullptr);
    EXPECT_EQ(organic.find("status_code"), nullptr);
  }
  EXPECT_EQ(requests(SandboxEndpoint::ConversionData).size(), 6u);
}

// The cache lasts 5184000 seconds from the last fresh answer: still valid at exactly that
// age, fetched again one second later. A stopped client still hands the cache over.
TEST_F(Attribution, ConversionDataCacheExpiryAndTheStoppedClient) {
  auto delegate = libDelegate();
  app(delegate)->start();
  ASSERT_TRUE(waitForConversions(1));
  relaunch();

  advance(5184000);
  auto lib = app(delegate);
  lib->setIsStopped(true);
  // A stopped client refuses the launch before it is built; what follows a launch still runs.
  TKSDKFacadeAccess::state(*lib)->serial->async(
      [state = TKSDKFacadeAccess::state(*lib)] { state->components.conversionData->getConversionData(); });
  ASSERT_TRUE(waitForConversions(2));
  EXPECT_EQ(requests(SandboxEndpoint::ConversionData).size(), 1u);
  lib->setIsStopped(false);
  relaunch();

  advance(1);
  app(delegate)->start();
  ASSERT_TRUE(waitForConversions(3));
  EXPECT_EQ(requests(SandboxEndpoint::ConversionData).size(), 2u);
}

TEST_F(Attribution, ADelegateWithoutTheSuccessMethodAsksNothing) {
  auto logs = RecordingLogClient::install();
  app(libDelegate(false, true))->start();
  ASSERT_TRUE(waitForLaunches(1));
  waitUntilBufferIdle();
  settle();
  EXPECT_TRUE(requests(SandboxEndpoint::ConversionData).empty());
  EXPECT_FALSE(logs->textsContaining("[GCD-E01]").empty());
}

// ---- deferred deep link ----------------------------------------------------------------------

TEST_F(Attribution, DeferredDeepLinkFoundSignedAndDeliveredOnce) {
  auto deep = deepLinkDelegate();
  auto lib = app(libDelegate(), deep);
  lib->setDeepLinkDelegate(deep);  // a second assignment starts nothing
  lib->start();
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.deepLinks.empty(); }));
  waitUntilBufferIdle();
  const auto asked = requests(SandboxEndpoint::DeferredDeepLink);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].passed("tk_sig")) << failedChecks(asked[0]);
  EXPECT_TRUE(asked[0].allChecksPassed()) << failedChecks(asked[0]);
  std::lock_guard lock(heard_->mutex);
  ASSERT_EQ(heard_->deepLinks.size(), 1u);
  const auto& result = heard_->deepLinks[0];
  ASSERT_EQ(result.status(), TrakelleDeepLinkResult::Found);
  EXPECT_TRUE(result.deepLink()->isDeferred());
  EXPECT_EQ(result.deepLink()->deeplinkValue(), "level-7");
  EXPECT_EQ(result.deepLink()->tkSub1(), "gift-100");
}

TEST_F(Attribution, DeferredDeepLinkNotFoundMisshapenAndTimedOut) {
  struct Case {
    SandboxAnswer answer;
    TrakelleDeepLinkResult::Status status;
  } cases[] = {
      {SandboxAnswer::withStatus(200, R"({"found": false})"), TrakelleDeepLinkResult::NotFound},
      {SandboxAnswer::withStatus(200, R"({"found": "true", "click_event": {"deep_link_value": "x"}})"),
       TrakelleDeepLinkResult::NotFound},
      {SandboxAnswer::withStatus(200, "<html>oops</html>", "text/html"), TrakelleDeepLinkResult::Failure},
  };
  for (auto& c : cases) {
    sandbox().scriptNext(SandboxEndpoint::DeferredDeepLink, c.answer);
    auto heard = std::make_shared<Heard>();
    heard_ = heard;
    auto deep = deepLinkDelegate();
    app(libDelegate(), deep);
    ASSERT_TRUE(heard->waitFor([](Heard& h) { return !h.deepLinks.empty(); }));
    EXPECT_EQ(heard->deepLinks[0].status(), c.status);
    relaunch();  // no first launch was sent, so the next facade asks again
  }

  auto gate = std::make_shared<SandboxGate>();
  sandbox().scriptNext(SandboxEndpoint::DeferredDeepLink, SandboxAnswer::withStatus(200, "{}").heldBy(gate));
  heard_ = std::make_shared<Heard>();
  auto deep = deepLinkDelegate();
  auto lib = facade();
  lib->setDeepLinkTimeout(1500);
  lib->setDeepLinkDelegate(deep);
  ASSERT_TRUE(waitForRequests(4));
  // The session puts the request's time-out on the clock as the transfer starts, which can
  // be just after the sandbox has seen the request: the clock moves until it is heard.
  const auto heardDeepLink = [](Heard& h) { return !h.deepLinks.empty(); };
  for (int i = 0; i < 400 && !heard_->waitFor(heardDeepLink, std::chrono::milliseconds(50)); ++i) advance(1.5);
  ASSERT_TRUE(heard_->waitFor(heardDeepLink));
  gate->open();
  const auto& result = heard_->deepLinks[0];
  ASSERT_EQ(result.status(), TrakelleDeepLinkResult::Failure);
  EXPECT_EQ(result.error()->code(), 10);
  EXPECT_EQ(result.error()->localizedDescription(), "Resolve DeepLink timeout");
}

// A link that opens the app before the deferred answer arrives wins: the deferred answer
// is dropped and only the direct link is delivered.
TEST_F(Attribution, AnOpeningLinkWinsOverTheDeferredAnswer) {
  auto logs = RecordingLogClient::install();
  auto gate = std::make_shared<SandboxGate>();
  sandbox().scriptNext(
      SandboxEndpoint::DeferredDeepLink,
      SandboxAnswer::withStatus(200, R"({"found": true, "click_event": {"deep_link_value": "old"}})").heldBy(gate));
  auto deep = deepLinkDelegate();
  auto lib = app(libDelegate(), deep);
  ASSERT_TRUE(waitForRequests(1));
  lib->handleOpenURL("mygame://open?deep_link_value=fresh", std::string("com.example.mail"));
  gate->open();
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.deepLinks.empty(); }));
  waitUntilBufferIdle();
  settle();
  std::lock_guard lock(heard_->mutex);
  ASSERT_EQ(heard_->deepLinks.size(), 1u);
  EXPECT_FALSE(heard_->deepLinks[0].deepLink()->isDeferred());
  EXPECT_EQ(heard_->deepLinks[0].deepLink()->deeplinkValue(), "fresh");
  EXPECT_FALSE(logs->textsContaining("[DDL] Skipping `DDL` result").empty());
}

// On a cold start the deferred request may hang for its whole time-out; a link the user
// tapped meanwhile reaches the app at once (one that needs the network goes out beside the
// deferred request), and the deferred answer, when it comes, is dropped.
TEST_F(Attribution, LinksThatOpenTheAppDoNotWaitForTheDeferredRequest) {
  auto gate = std::make_shared<SandboxGate>();
  sandbox().scriptNext(
      SandboxEndpoint::DeferredDeepLink,
      SandboxAnswer::withStatus(200, R"({"found": true, "click_event": {"deep_link_value": "old"}})").heldBy(gate));
  sandbox().scriptNext(SandboxEndpoint::EmailClick,
                       SandboxAnswer::redirect("https://game.example.com/o?deep_link_value=mail"));
  auto deep = deepLinkDelegate();
  auto lib = app(libDelegate(), deep);
  lib->setResolveDeepLinkURLs({"esp-mail.test"});
  ASSERT_TRUE(waitForRequests(1));

  lib->handleOpenURL("mygame://open?deep_link_value=fresh", std::string("com.example.mail"));
  // Nothing on the clock moved and the deferred answer is still held: the serial queue's
  // work and the main queue's turn that settle() walks are all that stands between the link
  // and the app, so it is there without waiting.
  settle();
  {
    std::lock_guard lock(heard_->mutex);
    ASSERT_EQ(heard_->deepLinks.size(), 1u);
  }

  lib->handleOpenURL("https://click.esp-mail.test/c", std::nullopt);
  EXPECT_TRUE(heard_->waitFor([](Heard& h) { return h.deepLinks.size() >= 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(requests(SandboxEndpoint::EmailClick).size(), 1u);

  gate->open();
  waitUntilBufferIdle();
  settle();
  std::lock_guard lock(heard_->mutex);
  ASSERT_EQ(heard_->deepLinks.size(), 2u);
  EXPECT_EQ(heard_->deepLinks[0].deepLink()->deeplinkValue(), "fresh");
  EXPECT_EQ(heard_->deepLinks[1].deepLink()->deeplinkValue(), "mail");
  for (const auto& result : heard_->deepLinks) EXPECT_FALSE(result.deepLink()->isDeferred());
}

// An e-mail link still on its way when a later link has been resolved does not take the
// later link's place in the launch.
TEST_F(Attribution, TheLaunchReportsTheLinkThatArrivedLast) {
  auto gate = std::make_shared<SandboxGate>();
  sandbox().scriptNext(SandboxEndpoint::EmailClick,
                       SandboxAnswer::redirect("https://game.example.com/o?deep_link_value=mail").heldBy(gate));
  auto lib = app(libDelegate());
  lib->setResolveDeepLinkURLs({"esp-mail.test"});
  lib->handleOpenURL("https://click.esp-mail.test/c", std::nullopt);
  ASSERT_TRUE(waitForRequests(1));
  lib->handleOpenURL("mygame://open?deep_link_value=later", std::nullopt);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.appOpens.empty(); }));
  gate->open();
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return h.appOpens.size() >= 2; }));
  waitUntilBufferIdle();
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  const auto sent = launches();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(bodyText(sent[0], "tk_deeplink"), "mygame://open?deep_link_value=later");
  EXPECT_EQ(sent[0].bodyValue("tk_deeplink_r"), nullptr);
}

TEST_F(Attribution, ADeepLinkDelegateSetAfterTheFirstLaunchAsksNothing) {
  auto lib = app(libDelegate());
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  auto late = deepLinkDelegate();
  lib->setDeepLinkDelegate(late);
  waitUntilBufferIdle();
  settle();
  EXPECT_TRUE(requests(SandboxEndpoint::DeferredDeepLink).empty());
}

// ---- links that open the app -----------------------------------------------------------------

// A custom-domain short link is expanded by the service; the next launch carries the link's
// parameters once, the one after it none.
TEST_F(Attribution, CustomDomainShortLinkIsExpandedAndReportedByTheNextLaunchOnce) {
  auto lib = app(libDelegate(), deepLinkDelegate());
  lib->setWaypathCustomDomains({"Go.MyGame.example"});
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  waitUntilBufferIdle();

  lib->handleOpenURL("https://go.mygame.example/tmpl1/link9?src=mail", std::nullopt);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return h.deepLinks.size() >= 2; }));
  const auto lookups = requests(SandboxEndpoint::BrandedLink);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].target, "/shortlink-sdk/v2/tmpl1?id=link9");
  EXPECT_TRUE(lookups[0].passed("Tk-Signature")) << failedChecks(lookups[0]);
  {
    std::lock_guard lock(heard_->mutex);
    const auto& link = *heard_->deepLinks[1].deepLink();
    EXPECT_EQ(link.deeplinkValue(), "shortlink-tmpl1-link9");
    EXPECT_EQ(link.campaign(), "friend_invite");
    EXPECT_EQ(link.mediaSource(), "sandbox_share");
    EXPECT_EQ(textAt(link.clickEvent(), "src"), "mail");
  }

  waitUntilBufferIdle();
  advance(6);
  lib->start();
  ASSERT_TRUE(waitForLaunches(2));
  advance(6);
  lib->start();
  ASSERT_TRUE(waitForLaunches(3));
  const auto sent = launches();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(bodyText(sent[1], "tk_deeplink"), "https://go.mygame.example/tmpl1/link9?src=mail");
  ASSERT_NE(sent[1].bodyValue("isBrandedDomain"), nullptr);
  EXPECT_EQ(*sent[1].bodyValue("isBrandedDomain"), Value(true));
  EXPECT_EQ(sent[2].bodyValue("tk_deeplink"), nullptr);
  EXPECT_EQ(sent[2].bodyValue("isBrandedDomain"), nullptr);
}

// Links that are no short link reach the app as their plain parameters, without a lookup.
TEST_F(Attribution, LinksThatAreNoShortLinkNeedNoLookup) {
  const std::string domain = contract::shortLinkDefaultDomain().value();
  auto lib = app(libDelegate());
  const std::string links[] = {"https://play." + domain + "/only?deep_link_value=a", "https://" + domain + "/t/l",
                               "mygame://open/level?n=3&n=4&flag"};
  for (const auto& link : links) lib->performOnAppAttributionWithURL(link);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return h.appOpens.size() >= 3; }));
  EXPECT_TRUE(requests(SandboxEndpoint::BrandedLink).empty());
  std::lock_guard lock(heard_->mutex);
  EXPECT_EQ(textAt(heard_->appOpens[0], "deep_link_value"), "a");
  EXPECT_EQ(textAt(heard_->appOpens[0], "link"), links[0]);
  EXPECT_EQ(textAt(heard_->appOpens[2], "n"), "4");
  EXPECT_EQ(heard_->appOpens[2].find("flag"), nullptr);
  EXPECT_EQ(textAt(heard_->appOpens[2], "scheme"), "mygame");
  EXPECT_EQ(textAt(heard_->appOpens[2], "host"), "open");
}

// An e-mail service's link is followed through its own hosts to where it leads; the app
// hears the target, the launch the report.
TEST_F(Attribution, EmailLinkIsFollowedThroughTwoServiceHosts) {
  auto delegate = libDelegate();
  delegate->allHTTPHeaderFieldsForResolveDeepLinkURL = [](const std::string&) {
    return std::map<std::string, std::string>{{"X-Game-Token", "t-1"}};
  };
  auto lib = app(delegate);
  lib->setResolveDeepLinkURLs({"click.esp-mail.test", "links.esp-relay.test", "track.esp-mail.test"});
  sandbox().scriptNext(SandboxEndpoint::EmailClick, SandboxAnswer::redirect("https://links.esp-relay.test/r"));
  sandbox().scriptNext(SandboxEndpoint::EmailClick, SandboxAnswer::redirect("https://track.esp-mail.test/t"));
  sandbox().scriptNext(SandboxEndpoint::EmailClick,
                       SandboxAnswer::redirect("https://game.example.com/offer?deep_link_value=spring"));
  lib->handleOpenURL("https://click.esp-mail.test/c?id=1", std::nullopt);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.appOpens.empty(); }));
  {
    std::lock_guard lock(heard_->mutex);
    EXPECT_EQ(textAt(heard_->appOpens[0], "link"), "https://game.example.com/offer?deep_link_value=spring");
    EXPECT_EQ(textAt(heard_->appOpens[0], "original_link"), "https://click.esp-mail.test/c?id=1");
    EXPECT_EQ(textAt(heard_->appOpens[0], "deep_link_value"), "spring");
  }
  // The app's fields went to the e-mail service's hosts only; the target host was not asked.
  const auto clicks = requests(SandboxEndpoint::EmailClick);
  ASSERT_EQ(clicks.size(), 3u);
  for (const auto& click : clicks) EXPECT_EQ(click.header("X-Game-Token"), "t-1");
  EXPECT_TRUE(requests(SandboxEndpoint::Unknown).empty());
  waitUntilBufferIdle();
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  const auto sent = launches();
  ASSERT_EQ(sent.size(), 1u);
  const Value* report = sent[0].bodyValue("tk_deeplink_r");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(textAt(*report, "res"), "https://game.example.com/offer?deep_link_value=spring");
  EXPECT_EQ(textAt(*report, "status"), "302");
  EXPECT_EQ(*report->find("redirects"), Value(Value::Array{"links.esp-relay.test", "track.esp-mail.test"}));
}

// The e-mail service's entry covers its sub-domains for following as for recognising, and
// the escapes its target already has arrive as they were meant.
TEST_F(Attribution, EmailLinkFollowsSubDomainsAndKeepsTheTargetsEscapes) {
  auto lib = app(libDelegate());
  lib->setResolveDeepLinkURLs({"esp-mail.test"});
  sandbox().scriptNext(SandboxEndpoint::EmailClick, SandboxAnswer::redirect("https://track.esp-mail.test/t"));
  sandbox().scriptNext(SandboxEndpoint::EmailClick,
                       SandboxAnswer::redirect("https://game.example.com/a%20b?q=%41&deep_link_value=x%2Fy"));
  lib->handleOpenURL("https://click.esp-mail.test/c?id=1", std::nullopt);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.appOpens.empty(); }));
  {
    std::lock_guard lock(heard_->mutex);
    const Value& heard = heard_->appOpens[0];
    EXPECT_EQ(textAt(heard, "link"), "https://game.example.com/a%20b?q=%41&deep_link_value=x%2Fy");
    EXPECT_EQ(textAt(heard, "q"), "A");
    EXPECT_EQ(textAt(heard, "deep_link_value"), "x/y");
    EXPECT_EQ(textAt(heard, "path"), "/a b");
  }
  EXPECT_EQ(requests(SandboxEndpoint::EmailClick).size(), 2u);
  waitUntilBufferIdle();
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  const auto sent = launches();
  ASSERT_FALSE(sent.empty());
  const Value* report = sent[0].bodyValue("tk_deeplink_r");
  ASSERT_NE(report, nullptr);
  const Value* redirects = report->find("redirects");
  ASSERT_NE(redirects, nullptr);
  EXPECT_EQ(*redirects, Value(Value::Array{"track.esp-mail.test"}));
}

// A hop from https to http is never taken: the app's header fields and its marker stay off
// the clear-text path, and the app gets the last link that came encrypted.
TEST_F(Attribution, EmailLinkNeverFollowsARedirectIntoTheClear) {
  auto delegate = libDelegate();
  delegate->allHTTPHeaderFieldsForResolveDeepLinkURL = [](const std::string&) {
    return std::map<std::string, std::string>{{"X-Game-Token", "t-1"}};
  };
  auto lib = app(delegate);
  lib->setResolveDeepLinkURLs({"click.esp-mail.test", "track.esp-mail.test", "relay.esp-mail.test"});
  sandbox().scriptNext(SandboxEndpoint::EmailClick,
                       SandboxAnswer::redirect("https://track.esp-mail.test/t?deep_link_value=safe"));
  sandbox().scriptNext(SandboxEndpoint::EmailClick,
                       SandboxAnswer::redirect("http://relay.esp-mail.test/r?deep_link_value=chosen"));
  lib->handleOpenURL("https://click.esp-mail.test/c", std::nullopt);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.appOpens.empty(); }));
  {
    std::lock_guard lock(heard_->mutex);
    EXPECT_EQ(textAt(heard_->appOpens[0], "link"), "https://track.esp-mail.test/t?deep_link_value=safe");
    EXPECT_EQ(textAt(heard_->appOpens[0], "deep_link_value"), "safe");
  }
  EXPECT_EQ(requests(SandboxEndpoint::EmailClick).size(), 2u);
  for (const auto& request : sandbox().requests()) EXPECT_NE(request.host, "relay.esp-mail.test");
  waitUntilBufferIdle();
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  const auto sent = launches();
  ASSERT_FALSE(sent.empty());
  const Value* report = sent[0].bodyValue("tk_deeplink_r");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(textAt(*report, "status"), "302");
  EXPECT_EQ(textAt(*report, "res"), "https://track.esp-mail.test/t?deep_link_value=safe");
  const Value* redirects = report->find("redirects");
  ASSERT_NE(redirects, nullptr);
  EXPECT_EQ(*redirects, Value(Value::Array{"track.esp-mail.test"}));
}

// A link resolved at once while a queued one is still on its way: each keeps its own hops,
// and the launch reports the queued link's alone.
TEST_F(Attribution, ConcurrentEmailLinksKeepTheirOwnRedirects) {
  auto gate = std::make_shared<SandboxGate>();
  auto lib = app(libDelegate());
  lib->setResolveDeepLinkURLs(
      {"click.esp-mail.test", "track.esp-mail.test", "click.esp-relay.test", "links.esp-relay.test"});
  sandbox().scriptNext(SandboxEndpoint::EmailClick, SandboxAnswer::redirect("https://track.esp-mail.test/a"));
  sandbox().scriptNext(SandboxEndpoint::EmailClick,
                       SandboxAnswer::redirect("https://game.example.com/a?deep_link_value=a").heldBy(gate));
  lib->handleOpenURL("https://click.esp-mail.test/a", std::nullopt);
  ASSERT_TRUE(waitForRequests(2));
  sandbox().scriptNext(SandboxEndpoint::EmailClick, SandboxAnswer::redirect("https://links.esp-relay.test/b"));
  sandbox().scriptNext(SandboxEndpoint::EmailClick,
                       SandboxAnswer::redirect("https://game.example.com/b?deep_link_value=b"));
  lib->performOnAppAttributionWithURL("https://click.esp-relay.test/b");
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.appOpens.empty(); }));
  gate->open();
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return h.appOpens.size() >= 2; }));
  waitUntilBufferIdle();
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  const auto sent = launches();
  ASSERT_FALSE(sent.empty());
  const Value* report = sent[0].bodyValue("tk_deeplink_r");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(textAt(*report, "res"), "https://game.example.com/a?deep_link_value=a");
  const Value* redirects = report->find("redirects");
  ASSERT_NE(redirects, nullptr);
  EXPECT_EQ(*redirects, Value(Value::Array{"track.esp-mail.test"}));
}

// The e-mail service never answers: after two seconds on the clock the link is resolved as
// it came, and the report says there was no answer.
TEST_F(Attribution, EmailLinkTimesOutAfterTwoSeconds) {
  auto gate = std::make_shared<SandboxGate>();
  sandbox().script(SandboxEndpoint::EmailClick, SandboxAnswer::withStatus(200).heldBy(gate));
  auto lib = app(libDelegate());
  lib->setResolveDeepLinkURLs({"esp-mail.test"});
  lib->handleOpenURL("https://click.esp-mail.test/c?deep_link_value=x", std::nullopt);
  ASSERT_TRUE(waitForRequests(1));
  advance(1.9);
  settle();
  EXPECT_TRUE(heard_->waitFor([](Heard& h) { return h.appOpens.empty(); }, std::chrono::milliseconds(0)));
  advance(0.1);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.appOpens.empty(); }));
  gate->open();
  waitUntilBufferIdle();
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  const auto sent = launches();
  ASSERT_EQ(sent.size(), 1u);
  const Value* report = sent[0].bodyValue("tk_deeplink_r");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(textAt(*report, "status"), "-1");
  EXPECT_EQ(textAt(*report, "res"), "https://click.esp-mail.test/c?deep_link_value=x");
  EXPECT_FALSE(textAt(*report, "error").empty());
}

// A host that only contains an e-mail service's name is not that service: its link is not
// followed and the app's header fields never go to it.
TEST_F(Attribution, LookalikeHostsAreNeitherFollowedNorGivenHeaderFields) {
  auto delegate = libDelegate();
  delegate->allHTTPHeaderFieldsForResolveDeepLinkURL = [heard = heard_](const std::string& url) {
    heard->record([&](Heard& h) { h.headerRequests.push_back(url); });
    return std::map<std::string, std::string>{{"Authorization", "Bearer app-secret"}};
  };
  auto lib = app(delegate);
  lib->setResolveDeepLinkURLs({"esp-mail.test"});
  lib->handleOpenURL("https://click.esp-mail.test.attacker.example/c?deep_link_value=x", std::nullopt);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.appOpens.empty(); }));
  EXPECT_TRUE(requests(SandboxEndpoint::EmailClick).empty());
  std::lock_guard lock(heard_->mutex);
  EXPECT_TRUE(heard_->headerRequests.empty());
}

TEST_F(Attribution, AppendedParametersReachTheLaunchButNotTheLink) {
  auto lib = app(libDelegate());
  lib->appendParametersToDeepLinkingURLWithString("mygame", {{"tk_source", "promo"}});
  lib->handleOpenUrl("mygame://open?x=1",
                     Value(Value::Dictionary{{TrakelleUserActivity::kOpenURLOptionsSourceApplicationKey, "com.mail"}}));
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.appOpens.empty(); }));
  {
    std::lock_guard lock(heard_->mutex);
    EXPECT_EQ(textAt(heard_->appOpens[0], "link"), "mygame://open?x=1");
    EXPECT_EQ(heard_->appOpens[0].find("tk_source"), nullptr);
  }
  waitUntilBufferIdle();
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  const auto sent = launches();
  EXPECT_EQ(bodyText(sent[0], "tk_deeplink"), "mygame://open?x=1&tk_source=promo");
  EXPECT_EQ(bodyText(sent[0], "appended_query_params"), "&tk_source=promo");
  EXPECT_EQ(bodyText(sent[0], "open_referrer"), "com.mail");
}

// Two links in quick succession are each resolved, once.
TEST_F(Attribution, TwoLinksCloseTogetherAreEachResolvedOnce) {
  auto lib = app(libDelegate());
  lib->handleOpenURL("mygame://a?deep_link_value=first", std::nullopt);
  lib->continueUserActivity(
      {TrakelleUserActivity::kActivityTypeBrowsingWeb, std::string("https://game.example.com/b?deep_link_value=second"),
       std::string("https://referrer.example/")},
      nullptr);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return h.appOpens.size() >= 2; }));
  waitUntilBufferIdle();
  settle();
  std::lock_guard lock(heard_->mutex);
  ASSERT_EQ(heard_->appOpens.size(), 2u);
  EXPECT_EQ(textAt(heard_->appOpens[0], "deep_link_value"), "first");
  EXPECT_EQ(textAt(heard_->appOpens[1], "deep_link_value"), "second");
}

// Failures reach the app as errors: a short-link lookup the service refuses, and links that
// are no URL at all. None of them sends anything anywhere but the service.
TEST_F(Attribution, BadLinksAndRefusedLookupsBecomeErrors) {
  sandbox().script(SandboxEndpoint::BrandedLink, SandboxAnswer::withStatus(500, R"({"deep_link_value": "x"})"));
  auto lib = app(libDelegate());
  lib->setWaypathCustomDomains({"go.mygame.example"});
  lib->performOnAppAttributionWithURL("https://go.mygame.example/t/l");
  const std::string notURLs[] = {"not a url", "", "mygame:no-slashes", std::string("\xff\xfe://x")};
  for (const auto& text : notURLs) lib->performOnAppAttributionWithURL(text);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return h.appOpenErrors.size() >= 5; }));
  std::lock_guard lock(heard_->mutex);
  std::size_t invalid = 0;
  for (const auto& error : heard_->appOpenErrors) {
    EXPECT_EQ(error.domain(), TKSDKError::kDeepLinkDomain);
    if (error.localizedDescription() == "UniversalLink/Deeplink is `nil` or not of NSURL class") ++invalid;
  }
  EXPECT_EQ(invalid, 4u);
  for (const auto& request : sandbox().requests())
    EXPECT_NE(request.endpoint, SandboxEndpoint::Unknown) << request.host;
}

// Odd but parseable links still give the launch a body the service can read.
TEST_F(Attribution, OddLinksKeepTheLaunchBodyWritable) {
  auto lib = app(libDelegate());
  const std::string huge = "https://game.example.com/p?big=" + std::string(64 * 1024, 'a');
  const std::string odd[] = {huge, "https://game.example.com/p?a=%zz&b=%FF%FE&a&a=2&=x",
                             "fb1://authorize?x=1&access_token=SECRET&y=2",
                             // Raw bytes that are not UTF-8: no URL, so nothing for the launch.
                             "https://game.example.com/p?x=\xff\xfe"};
  for (const auto& link : odd) {
    lib->handleOpenURL(link, std::nullopt);
    ASSERT_TRUE(heard_->waitFor([&](Heard& h) { return h.appOpens.size() + h.appOpenErrors.size() >= 1; }));
    waitUntilBufferIdle();
    heard_->record([](Heard& h) {
      h.appOpens.clear();
      h.appOpenErrors.clear();
    });
    lib->start();
    ASSERT_TRUE(waitForLaunches(&link - odd + 1));
    advance(6);
  }
  const auto sent = launches();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& launch : sent) EXPECT_TRUE(launch.allChecksPassed()) << failedChecks(launch);
  EXPECT_EQ(bodyText(sent[2], "tk_deeplink"), "fb1://authorize?x=1&y=2");
  EXPECT_EQ(sent[3].bodyValue("tk_deeplink"), nullptr);
  for (const auto& request : sandbox().requests())
    EXPECT_NE(request.endpoint, SandboxEndpoint::Unknown) << request.host;
}

// The social login's token is known by its key as the app reads it, escapes decoded: it
// reaches neither the app nor the launch.
TEST_F(Attribution, AnEncodedSocialLoginTokenReachesNeitherTheAppNorTheLaunch) {
  auto lib = app(libDelegate());
  lib->handleOpenURL("fb123://authorize?%61ccess_token=SECRET-TOKEN&deep_link_value=x", std::nullopt);
  ASSERT_TRUE(heard_->waitFor([](Heard& h) { return !h.appOpens.empty(); }));
  {
    std::lock_guard lock(heard_->mutex);
    const auto* opened = heard_->appOpens[0].getIf<Value::Dictionary>();
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->contains("access_token"));
    EXPECT_EQ(textAt(heard_->appOpens[0], "deep_link_value"), "x");
  }
  waitUntilBufferIdle();
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  EXPECT_EQ(bodyText(launches()[0], "tk_deeplink"), "fb123://authorize?deep_link_value=x");
}

// A push payload's "tk" dictionary is no URL: its JSON text goes out with the next launch.
TEST_F(Attribution, PushPayloadTextGoesOutWithTheNextLaunch) {
  auto lib = app(libDelegate());
  lib->handlePushNotification(Value(
      Value::Dictionary{{"aps", Value::Dictionary{{"alert", "hi"}}}, {"tk", Value::Dictionary{{"offer", "42"}}}}));
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  EXPECT_EQ(bodyText(launches()[0], "tk_deeplink"), R"({"offer":"42"})");
}

// With the social SDK's deferred links asked for but the SDK absent, the first launch says
// so; no SDK means no anonymous id.
TEST_F(Attribution, SocialSDKAbsentIsReportedOnTheFirstLaunch) {
  auto lib = app(libDelegate());
  lib->enableFacebookDeferredApplinksWithClass("FBSDKAppLinkUtility");
  lib->start();
  ASSERT_TRUE(waitForLaunches(1));
  const auto sent = launches();
  ASSERT_EQ(sent.size(), 1u);
  const Value* fbDDL = sent[0].bodyValue("fb_ddl");
  ASSERT_NE(fbDDL, nullptr);
  EXPECT_EQ(*fbDDL, Value(Value::Dictionary{{"error", "`FBSDKAppLinkUtility` class not found"}}));
  EXPECT_EQ(sent[0].bodyValue("fb_anon_id"), nullptr);
}

}  // namespace
}  // namespace trakelle
