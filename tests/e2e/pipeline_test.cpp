#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "FacadeE2E.h"
#include "platform/data/PropertyList.h"
#include "platform/io/FileFaults.h"
#include "platform/io/FileSystem.h"
#include "platform/time/ManualClock.h"
#include "transport/TKSDKEventCache.h"
#include "platform/base/Platform.h"
#include "platform/device/TrackingAuthorization.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKRequestPipeline.h"
#include "platform/app/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKOperation.h"
#include "request/TKSDKEvent.h"
#include "facade/TKSDKFacadeState.h"
#include "support/RecordingLogClient.h"
#include "support/RecordingSystemLog.h"

namespace trakelle {
namespace {

class Pipeline : public FacadeE2E {
 protected:
  // A configured facade that sends no search-ads launch, started; with a probe, its first
  // launch's completion goes there.
  std::shared_ptr<TrakelleLib> startedFacade(CompletionProbe* probe = nullptr) {
    auto lib = facade();
    lib->setDisableCollectASA(true);
    if (probe) {
      lib->startWithCompletionHandler(probe->completion());
    } else {
      lib->start();
    }
    return lib;
  }
  // The next first launch is answered only once the gate opens.
  std::shared_ptr<SandboxGate> holdFirstLaunch() {
    auto gate = std::make_shared<SandboxGate>();
    sandbox().scriptNext(SandboxEndpoint::FirstLaunch, SandboxAnswer::withStatus(200, "{}").heldBy(gate));
    return gate;
  }
};

std::optional<std::int64_t> statusCodeOf(const std::optional<Value>& result) {
  if (!result) return std::nullopt;
  const Value* code = result->find("statusCode");
  return code ? code->asInt64() : std::nullopt;
}

// The session throttle runs on the clock: a second ordinary launch inside
// minTimeBetweenSessions is refused with error 10, one after it goes out as 0x100; the same
// event twice inside the window is sent twice with a warning.
TEST_F(Pipeline, ThrottleRefusesASecondLaunchAndWarnsOfARecurringEvent) {
  auto logs = RecordingLogClient::install();
  auto lib = facade();
  lib->start();
  ASSERT_TRUE(waitForRequests(2));  // first launch and search-ads launch

  CompletionProbe early;
  lib->startWithCompletionHandler(early.completion());
  ASSERT_TRUE(early.waitForCall());
  ASSERT_TRUE(early.error);
  EXPECT_EQ(early.error->domain(), TKSDKError::kEventDomain);
  EXPECT_EQ(early.error->code(), 10);
  EXPECT_EQ(early.error->localizedDescription(), "Event timeout. Check `minTimeBetweenSessions` param");

  advance(5);
  CompletionProbe later;
  lib->startWithCompletionHandler(later.completion());
  ASSERT_TRUE(later.waitForCall());
  EXPECT_FALSE(later.error);
  EXPECT_EQ(statusCodeOf(later.result), 200);
  ASSERT_EQ(requests(SandboxEndpoint::Launch).size(), 1u);

  lib->logEvent("purchase", Value(Value::Dictionary{{"price", 1}}));
  lib->logEvent("purchase", Value(Value::Dictionary{{"price", 1}}));
  lib->logEvent("purchase", Value(Value::Dictionary{{"price", 2}}));
  advance(0.4);
  ASSERT_TRUE(waitForRequests(6));
  EXPECT_EQ(requests(SandboxEndpoint::InAppEvent).size(), 3u);
  EXPECT_EQ(logs->textsContaining("[WARNING] Recurring event `purchase` called! May be filtered on backend").size(),
            1u);
  EXPECT_EQ(logs->textsContaining("[WARNING] Skip launch").size(), 1u);
}

struct Refusal {
  const char* name;
  bool devKey;
  bool appId;
  bool stopped;
  std::int64_t code;
};

// Each check refuses the request before it is built: nothing is cached, nothing is sent.
TEST_F(Pipeline, ChecksRefuseWithTheirErrors) {
  const Refusal refusals[] = {
      {"no developer key", false, true, false, 41},
      {"no app id", true, false, false, 42},
      {"stopped", true, true, true, 11},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    auto lib = facade(false);
    if (refusal.devKey) lib->setTrakelleDevKey(kDevKey);
    if (refusal.appId) lib->setAppleAppID(kAppId);
    lib->setIsStopped(refusal.stopped);
    CompletionProbe probe;
    lib->startWithCompletionHandler(probe.completion());
    ASSERT_TRUE(probe.waitForCall());
    ASSERT_TRUE(probe.error);
    EXPECT_EQ(probe.error->domain(), TKSDKError::kEventDomain);
    EXPECT_EQ(probe.error->code(), refusal.code);
    relaunch();
  }
  EXPECT_EQ(bufferedRequests().size(), 0u);
  EXPECT_TRUE(cacheFiles().empty());
}

// The stop switch also holds what is already in the buffer: an event queued behind a launch
// whose answer is held is not sent once stopped and keeps its file, and its caller hears
// nothing until it is sent, which releasing the switch does. Only a request refused before
// it was queued gets error 11.
TEST_F(Pipeline, StopSwitchHoldsRequestsAlreadyQueued) {
  auto gate = holdFirstLaunch();
  auto lib = startedFacade();
  ASSERT_TRUE(waitForRequests(1));
  CompletionProbe held;
  lib->logEventWithEventName("held", std::nullopt, held.completion());
  advance(0.4);
  settle();
  lib->setIsStopped(true);
  gate->open();
  ASSERT_TRUE(waitForAnswered(1));
  CompletionProbe refused;
  lib->logEventWithEventName("refused", std::nullopt, refused.completion());
  advance(0.4);
  ASSERT_TRUE(refused.waitForCall());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), 11);
  waitUntilBufferIdle();
  EXPECT_EQ(held.callCount(), 0);
  EXPECT_EQ(bufferedRequests().size(), 1u);
  EXPECT_EQ(cacheFiles().size(), 1u);  // the held event's
  EXPECT_TRUE(TKSDKFacadeAccess::state(*lib)->storage->boolForKey(TKSDKStorageKey::StopTrackingUsed));

  lib->setIsStopped(false);
  ASSERT_TRUE(held.waitForCall());
  EXPECT_FALSE(held.error);
  EXPECT_EQ(statusCodeOf(held.result), 200);
  waitUntilBufferIdle();
  const auto events = requests(SandboxEndpoint::InAppEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(bodyText(events[0], "event"), "held");
  EXPECT_EQ(held.callCount(), 1);
  EXPECT_TRUE(cacheFiles().empty());
}

// An event logged when no launch has ever been sent waits, but never in front of the launch
// that would make it ready: here the installation's first start was refused by the stop
// switch, so the launch that follows has no priority of its own over the event.
TEST_F(Pipeline, QueuedLaunchGoesAheadOfAnEventThatWaitsForIt) {
  auto lib = facade();
  lib->setDisableCollectASA(true);
  lib->setIsStopped(true);
  CompletionProbe refused;
  lib->startWithCompletionHandler(refused.completion());
  ASSERT_TRUE(refused.waitForCall());
  lib->setIsStopped(false);

  CompletionProbe event;
  lib->logEventWithEventName("early", std::nullopt, event.completion());
  advance(0.4);
  waitUntilBufferIdle();
  advance(5);
  lib->start();
  ASSERT_TRUE(waitForAnswered(2));
  ASSERT_TRUE(event.waitForCall());
  waitUntilBufferIdle();
  const auto sent = answered();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].endpoint, SandboxEndpoint::FirstLaunch);
  EXPECT_EQ(bodyText(sent[1], "event"), "early");
  EXPECT_FALSE(event.error);
  EXPECT_EQ(event.callCount(), 1);
}

// The app id set while stopped replays nothing; releasing the switch does, once.
TEST_F(Pipeline, ReleasingTheStopSwitchReplaysWhatTheAppIdCouldNot) {
  goOffline();
  facade()->start();
  settle();
  waitUntilBufferIdle();
  ASSERT_EQ(cacheFiles().size(), 2u);  // first launch and search-ads launch
  relaunch();

  sandbox().clearScripts();
  auto lib = facade(false);
  lib->setIsStopped(true);
  lib->setTrakelleDevKey(kDevKey);
  lib->setAppleAppID(kAppId);
  settle();
  waitUntilBufferIdle();
  EXPECT_TRUE(answered().empty());

  lib->setIsStopped(false);
  ASSERT_TRUE(waitForAnswered(2));
  waitUntilBufferIdle();
  lib->setIsStopped(true);
  lib->setIsStopped(false);
  lib->setAppleAppID(kAppId);
  settle();
  waitUntilBufferIdle();
  const auto sent = answered();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) EXPECT_TRUE(request.allChecksPassed()) << failedChecks(request);
  EXPECT_TRUE(cacheFiles().empty());
}

// The offline cache never holds the developer key: each request takes the current key when
// it is sent. A file of an earlier version, written with the key, still replays; a record
// with no key to go with it yet waits without holding up the requests behind it.
TEST_F(Pipeline, CacheFilesHoldNoDeveloperKey) {
  goOffline();
  facade()->start();
  settle();
  waitUntilBufferIdle();
  const std::string directory = TKSDKEventCache::cacheDirectory();
  const auto names = cacheFiles();
  ASSERT_EQ(names.size(), 2u);  // first launch and search-ads launch
  std::string searchAdsFile;
  for (const auto& name : names) {
    const auto bytes = FileSystem::readFile(FileSystem::join(directory, name));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->find(kDevKey), std::string::npos) << name;
    const auto type = parsePropertyList(*bytes).value()->find(".METADATA")->find("TYPE")->asUInt64();
    if (type && (*type & 0x400) != 0) searchAdsFile = FileSystem::join(directory, name);
  }
  relaunch();

  // As an earlier version wrote it: the key in the body.
  ASSERT_FALSE(searchAdsFile.empty());
  Value withKey = *parsePropertyList(*FileSystem::readFile(searchAdsFile)).value();
  (*withKey.getIf<Value::Dictionary>())[".DATA"].getIf<Value::Dictionary>()->emplace("dev_key", kDevKey);
  ASSERT_FALSE(FileSystem::writeFileAtomically(searchAdsFile, *toXmlPropertyList(withKey).bytes()));

  sandbox().clearScripts();
  auto lib = facade(false);
  lib->setAppleAppID(kAppId);
  ASSERT_TRUE(waitForAnswered(1));
  waitUntilBufferIdle();
  EXPECT_EQ(answered().size(), 1u);
  EXPECT_EQ(answered().at(0).endpoint, SandboxEndpoint::SearchAdsLaunch);

  lib->setTrakelleDevKey(kDevKey);
  ASSERT_TRUE(waitForAnswered(2));
  waitUntilBufferIdle();
  const auto sent = answered();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].endpoint, SandboxEndpoint::FirstLaunch);
  for (const auto& request : sent) EXPECT_TRUE(request.allChecksPassed()) << failedChecks(request);
  EXPECT_TRUE(cacheFiles().empty());
}

// The developer key never reaches the console, even in debug mode where every request
// body (which carries it) is printed.
TEST_F(Pipeline, DeveloperKeyIsMaskedInEveryConsoleLine) {
  auto console = RecordingSystemLog::install();
  auto lib = facade(false);
  lib->setIsDebug(true);
  lib->setTrakelleDevKey(kDevKey);
  lib->setAppleAppID(kAppId);
  lib->start();
  ASSERT_TRUE(waitForRequests(2));
  waitUntilBufferIdle();
  TKSDKLog::flush();
  const auto lines = console->lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.text.find(kDevKey), std::string::npos) << line.text;
  EXPECT_FALSE(console->linesContaining("e2*****90").empty());
}

// A first launch answered with 500 is an answer: counted, reported to the caller with the
// network error, and never sent again by the pipeline (the transport's own two immediate
// retries aside).
TEST_F(Pipeline, FirstLaunchAnswered500IsNotRetried) {
  sandbox().script(SandboxEndpoint::FirstLaunch, SandboxAnswer::withStatus(500));
  CompletionProbe probe;
  auto lib = startedFacade(&probe);
  ASSERT_TRUE(probe.waitForCall());
  ASSERT_TRUE(probe.error);
  EXPECT_EQ(probe.error->domain(), TKSDKError::kNetworkDomain);
  EXPECT_EQ(statusCodeOf(probe.result), 500);

  lib->logEvent("next", std::nullopt);
  advance(0.4);
  ASSERT_TRUE(waitForRequests(4));
  waitUntilBufferIdle();
  EXPECT_EQ(requests(SandboxEndpoint::FirstLaunch).size(), 3u);
  EXPECT_EQ(requests(SandboxEndpoint::InAppEvent).size(), 1u);
  EXPECT_EQ(TKSDKFacadeAccess::state(*lib)->storage->launchCnt(), 1);
  EXPECT_EQ(probe.callCount(), 1);
}

// A transport failure (no HTTP status) reports to the caller once and leaves the request in
// the buffer; the next addition sends it again, and the retry does not call back.
TEST_F(Pipeline, TransportFailureIsRetriedAfterTheNextAddition) {
  goOffline();
  CompletionProbe probe;
  auto lib = startedFacade(&probe);
  ASSERT_TRUE(probe.waitForCall());
  ASSERT_TRUE(probe.error);
  EXPECT_FALSE(probe.result && statusCodeOf(probe.result) != 0);
  waitUntilBufferIdle();
  EXPECT_EQ(cacheFiles().size(), 1u);

  sandbox().clearScripts();
  lib->logEvent("wake", std::nullopt);
  advance(0.4);
  ASSERT_TRUE(waitForAnswered(2));
  waitUntilBufferIdle();
  const auto sent = answered();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].endpoint, SandboxEndpoint::FirstLaunch);
  EXPECT_EQ(sent[1].endpoint, SandboxEndpoint::InAppEvent);
  EXPECT_EQ(probe.callCount(), 1);
  EXPECT_TRUE(cacheFiles().empty());
}

// A service that keeps giving no usable answer is not sent the same request on every new
// event: after the second failure in a row the request waits out a back-off, which a new
// event does not cut short and flush() does, and with the service back it goes at once.
TEST_F(Pipeline, RequestsThatGetNoAnswerWaitOutABackOffThatFlushCutsShort) {
  goOffline();
  CompletionProbe probe;
  auto lib = startedFacade(&probe);
  ASSERT_TRUE(probe.waitForCall());
  waitUntilBufferIdle();
  lib->logEvent("second_try", std::nullopt);  // the next addition tries the launch again
  advance(0.4);
  waitUntilBufferIdle();
  const auto attempts = [&] { return requests(SandboxEndpoint::FirstLaunch).size(); };
  ASSERT_EQ(attempts(), 2u);

  for (int i = 0; i < 3; ++i) lib->logEvent("during_back_off", std::nullopt);
  advance(0.4);  // the first pause is at least 0.8 s
  waitUntilBufferIdle();
  EXPECT_EQ(attempts(), 2u);
  EXPECT_EQ(requests(SandboxEndpoint::InAppEvent).size(), 0u);

  sandbox().clearScripts();
  ASSERT_TRUE(lib->flush(20));
  EXPECT_EQ(attempts(), 3u);
  EXPECT_EQ(requests(SandboxEndpoint::InAppEvent).size(), 4u);
  EXPECT_TRUE(cacheFiles().empty());
  EXPECT_EQ(probe.callCount(), 1);
}

// A flush that finds the service still down starts a new back-off with its first try; the
// service coming back while it waits must not leave the request paused until flush gives up.
TEST_F(Pipeline, FlushKeepsTryingWhileItWaitsAndDeliversOnceTheServiceIsBack) {
  goOffline();
  CompletionProbe probe;
  auto lib = startedFacade(&probe);
  ASSERT_TRUE(probe.waitForCall());
  waitUntilBufferIdle();
  lib->logEvent("behind_the_launch", std::nullopt);
  advance(0.4);
  waitUntilBufferIdle();  // the second failure in a row: the launch now waits out a pause
  const auto attempts = [&] { return requests(SandboxEndpoint::FirstLaunch).size(); };
  ASSERT_EQ(attempts(), 2u);

  // The service comes back once flush's own first try has failed; the manual clock, which
  // the pause runs on, stands still.
  std::thread serviceBack([&] {
    while (attempts() < 3) std::this_thread::yield();
    sandbox().clearScripts();
  });
  const bool flushed = lib->flush(20);
  serviceBack.join();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(requests(SandboxEndpoint::InAppEvent).size(), 1u);
  EXPECT_TRUE(cacheFiles().empty());
}

// A reset drops the facade with requests still in it. An event in its delay was never built
// or cached, so nothing of it is left: its caller hears so at once. One already queued goes
// out from its file with the next facade's replay, and its caller hears once, when that copy
// is answered: a caller told it failed would log it again, and the service would count it
// twice. Nobody is left waiting for ever.
TEST_F(Pipeline, ResetHandsQueuedRequestsOverAndFailsOnlyThoseItDrops) {
  auto gate = holdFirstLaunch();
  auto lib = startedFacade();
  ASSERT_TRUE(waitForRequests(1));
  CompletionProbe queued;
  lib->logEventWithEventName("queued", std::nullopt, queued.completion());
  advance(0.4);
  settle();
  ASSERT_EQ(cacheFiles().size(), 2u);  // the held first launch and the queued event
  CompletionProbe delayed;
  lib->logEventWithEventName("in_delay", std::nullopt, delayed.completion());
  lib.reset();
  TrakelleLib::resetSDK();
  ASSERT_TRUE(delayed.waitForCall());
  ASSERT_TRUE(delayed.error);
  EXPECT_EQ(delayed.error->domain(), TKSDKError::kNetworkDomain);
  EXPECT_EQ(queued.callCount(), 0);
  gate->open();

  auto next = facade();
  advance(0.4);
  ASSERT_TRUE(queued.waitForCall());
  EXPECT_FALSE(queued.error) << queued.error->description();
  ASSERT_TRUE(waitForAnswered(2));
  waitUntilBufferIdle();
  std::multiset<std::string> events;
  for (const auto& request : answered()) {
    if (request.endpoint == SandboxEndpoint::InAppEvent) events.insert(bodyText(request, "event"));
  }
  EXPECT_EQ(events, (std::multiset<std::string>{"queued"}));
  EXPECT_TRUE(cacheFiles().empty());
  EXPECT_EQ(delayed.callCount(), 1);
  EXPECT_EQ(queued.callCount(), 1);
}

// Resets from one thread while others log, as a game's threads would: each caller hears at
// most once, and what the last facade delivers is never also reported as failed.
TEST_F(Pipeline, ResetsWhileOtherThreadsLogCompleteEachRequestOnce) {
  constexpr int kThreads = 3;
  constexpr int kMaxEvents = 3000;
  constexpr int kResets = 25;
  std::array<std::atomic<int>, kMaxEvents> calls{};
  std::array<std::atomic<int>, kMaxEvents> failures{};
  std::atomic<int> nextId{0};
  std::atomic<int> resets{0};
  startedFacade();
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&] {
      while (resets.load() < kResets) {
        const int id = nextId.fetch_add(1);
        if (id >= kMaxEvents) return;
        TrakelleLib::shared()->logEventWithEventName(
            "r" + std::to_string(id), std::nullopt,
            [&calls, &failures, id](const std::optional<Value>&, const std::optional<TKSDKError>& error) {
              calls[id].fetch_add(1);
              if (error) failures[id].fetch_add(1);
            });
      }
    });
  }
  std::thread resetter([&] {
    for (int i = 0; i < kResets; ++i) {
      TrakelleLib::resetSDK();
      facade()->start();  // a game's next facade starts as the app comes back
      advance(0.2);
      resets.fetch_add(1);
    }
  });
  for (auto& logger : loggers) logger.join();
  resetter.join();
  const int logged = std::min(nextId.load(), kMaxEvents);
  auto last = facade();
  advance(1);
  EXPECT_TRUE(last->flush(30));
  waitUntilBufferIdle();
  std::map<std::string, int> delivered;
  for (const auto& request : answered()) {
    if (request.endpoint == SandboxEndpoint::InAppEvent) ++delivered[bodyText(request, "event")];
  }
  for (int id = 0; id < logged; ++id) {
    const std::string name = "r" + std::to_string(id);
    EXPECT_LE(calls[id].load(), 1) << name;
    if (delivered[name] > 0) {
      EXPECT_EQ(failures[id].load(), 0) << name << " reported failed, then delivered";
    }
  }
}

// Offline, requests stay in the buffer and in the cache. A relaunch over the same container
// replays them once the app id is set, in their order, each answered exactly once.
TEST_F(Pipeline, OfflineRequestsAreReplayedByTheNextLaunchInOrder) {
  goOffline();
  auto lib = facade();
  lib->start();
  lib->logEvent("first", std::nullopt);
  advance(0.4);
  lib->logEvent("second", std::nullopt);
  advance(0.4);
  settle();
  waitUntilBufferIdle();
  EXPECT_EQ(cacheFiles().size(), 4u);  // first launch, search-ads launch, two events
  EXPECT_TRUE(answered().empty());
  lib.reset();
  relaunch();

  sandbox().clearScripts();
  auto relaunched = facade();
  ASSERT_TRUE(waitForAnswered(4));
  waitUntilBufferIdle();
  auto sent = answered();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].endpoint, SandboxEndpoint::FirstLaunch);
  EXPECT_EQ(sent[1].endpoint, SandboxEndpoint::SearchAdsLaunch);
  EXPECT_EQ(bodyText(sent[2], "event"), "first");
  EXPECT_EQ(bodyText(sent[3], "event"), "second");
  std::set<std::string> timestamps;
  for (const auto& request : sent) {
    EXPECT_TRUE(request.allChecksPassed()) << failedChecks(request);
    timestamps.insert(std::string(nameOf(request.endpoint)) + bodyText(request, "timestamp") +
                      bodyText(request, "event"));
  }
  EXPECT_EQ(timestamps.size(), 4u);
  EXPECT_TRUE(cacheFiles().empty());

  // A second setting of the app id in the same run replays nothing again.
  relaunched->setAppleAppID(kAppId);
  settle();
  waitUntilBufferIdle();
  EXPECT_EQ(answered().size(), 4u);
}

// The buffer keeps 40 waiting requests: with the first launch in flight, the 41st event
// makes the oldest of the least important ones go, and its cache file with it.
TEST_F(Pipeline, FortyFirstWaitingRequestEvictsTheOldestAndItsFile) {
  auto logs = RecordingLogClient::install();
  auto gate = holdFirstLaunch();
  // The configuration fetch that setting the app's key and id starts goes out first, and
  // no SKAN rules request is asked for.
  auto lib = facade(false);
  lib->setDisableSKAdNetwork(true);
  lib->setDisableCollectASA(true);
  lib->setTrakelleDevKey(kDevKey);
  lib->setAppleAppID(kAppId);
  ASSERT_TRUE(sandbox().waitForRequests(1, std::chrono::seconds(20)));
  ASSERT_EQ(sandbox().requests().front().endpoint, SandboxEndpoint::Configuration);
  settle();
  waitUntilBufferIdle();
  lib->start();
  ASSERT_TRUE(waitForRequests(1));
  settle();
  // Building the launch may queue the service's own operations (a configuration check, the
  // launch's server-side conversion value), which sort ahead of events and can wait behind
  // the held launch: they count among the 40 waiting requests.
  const auto buffer = TKSDKFacadeAccess::state(*lib)->networkBuffer;
  std::size_t others = 0;
  buffer->bufferQueue()->sync([&] { others = buffer->currentElements().size(); });
  ASSERT_LT(others, 40u);
  const int events = static_cast<int>(41 - others);  // the one that overflows the buffer
  CompletionProbe evicted;
  lib->logEventWithEventName("event_0", std::nullopt, evicted.completion());
  for (int i = 1; i < events; ++i) lib->logEvent("event_" + std::to_string(i), std::nullopt);
  advance(0.4);
  settle();
  EXPECT_EQ(cacheFiles().size(), static_cast<std::size_t>(events));  // the launch and events 1 onwards
  // Dropped for good: its caller hears so, once.
  ASSERT_TRUE(evicted.waitForCall());
  ASSERT_TRUE(evicted.error);
  EXPECT_EQ(evicted.error->domain(), TKSDKError::kNetworkDomain);
  const auto dropped = logs->textsContaining("[HTTP] Buffer full (40 waiting): dropped request");
  ASSERT_EQ(dropped.size(), 1u);
  // The line names the event and its file, so a lost event can be traced in the log.
  EXPECT_NE(dropped[0].find("event `event_0`"), std::string::npos) << dropped[0];
  EXPECT_NE(dropped[0].find(".plist"), std::string::npos) << dropped[0];

  gate->open();
  ASSERT_TRUE(waitForAnswered(static_cast<std::size_t>(events)));
  waitUntilBufferIdle();
  const auto sent = answered();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(events));
  EXPECT_EQ(sent[0].endpoint, SandboxEndpoint::FirstLaunch);
  EXPECT_EQ(bodyText(sent[1], "event"), "event_1");
  EXPECT_EQ(bodyText(sent.back(), "event"), "event_" + std::to_string(events - 1));
  for (const auto& request : sent) EXPECT_NE(bodyText(request, "event"), "event_0");
  EXPECT_TRUE(cacheFiles().empty());
  EXPECT_EQ(evicted.callCount(), 1);
}

// A burst into a full buffer: the files of the requests it drops make room for the new
// ones, so every request it keeps is on disk, none left uncached for want of room that was
// on its way.
TEST_F(Pipeline, BurstIntoAFullBufferKeepsEveryWaitingRequestOnDisk) {
  auto gate = holdFirstLaunch();
  auto lib = startedFacade();
  ASSERT_TRUE(waitForRequests(1));
  constexpr int kEvents = 400;
  for (int i = 0; i < kEvents; ++i) lib->logEvent("burst_" + std::to_string(i), std::nullopt);
  advance(0.4);
  settle();

  const auto buffer = TKSDKFacadeAccess::state(*lib)->networkBuffer;
  std::vector<std::string> waitingEvents;
  std::size_t withFiles = 0;
  buffer->bufferQueue()->sync([&] {
    for (const auto& element : buffer->currentElements()) {
      const auto& record = element->userObject();
      if (!record || (record->options() & TKSDKEventOptionInAppEvent) == 0) continue;
      waitingEvents.push_back(*record->parameters()->at("eventName").asString());
      if (record->filePath() && FileSystem::fileExists(*record->filePath())) ++withFiles;
    }
  });
  ASSERT_FALSE(waitingEvents.empty());
  EXPECT_EQ(withFiles, waitingEvents.size());
  EXPECT_EQ(waitingEvents.back(), "burst_" + std::to_string(kEvents - 1));
  // The held launch and the waiting requests, nothing more.
  EXPECT_LE(cacheFiles().size(), TKSDKBuffer::kDefaultSize + 1);
  gate->open();
}

// Events are built one a turn of the serial queue and come back from the main queue one a
// turn: the group commit waits for those still on that hop, so a burst is made durable in a
// few syncs, not one per file.
TEST_F(Pipeline, BurstIsMadeDurableInBatches) {
  auto gate = holdFirstLaunch();
  auto lib = startedFacade();
  ASSERT_TRUE(waitForRequests(1));
  settle();
  constexpr int kEvents = 30;  // fewer than the buffer holds: each one keeps its file
  FileFaults::count(FileFaults::bit(FileCall::fsync));
  struct Disarm {
    ~Disarm() { FileFaults::disarm(); }
  } disarm;
  for (int i = 0; i < kEvents; ++i) lib->logEvent("burst_" + std::to_string(i), std::nullopt);
  advance(0.4);
  settle();
  const auto syncs = FileFaults::calls();
  EXPECT_EQ(cacheFiles().size(), static_cast<std::size_t>(kEvents) + 1);  // and the held launch
  // Two batches, and room for one write of the stores.
  EXPECT_LE(syncs, 4u);
  gate->open();
}

// An event logged while older ones are due but not yet built (the serial queue still on its
// way through them) must not set the delay's timer to its own, later time: the older event
// still in its delay behind them would wait for it, 0.4 s beyond its own.
TEST_F(Pipeline, AnEventLoggedWhileOthersAreBuiltKeepsTheTimerOfTheOldestWaiting) {
  auto lib = startedFacade();
  ASSERT_TRUE(waitForRequests(1));
  settle();
  const auto serial = TKSDKFacadeAccess::state(*lib)->serial;
  // Holds the serial queue from its turn until released; `reached` says the turn has come.
  struct Hold {
    std::promise<void> release;
    std::promise<void> reached;
  };
  const auto hold = [&serial] {
    auto h = std::make_shared<Hold>();
    serial->async([h, wait = h->release.get_future().share()] {
      h->reached.set_value();
      wait.wait();
    });
    return h;
  };
  lib->logEvent("due_first", std::nullopt);
  lib->logEvent("due_second", std::nullopt);
  advance(0.3);
  lib->logEvent("waiting", std::nullopt);  // due at 0.7 s
  const auto first = hold();
  advance(0.15);  // at 0.45 s both are due; the timer's turn waits behind the hold
  const auto second = hold();
  first->release.set_value();
  // The timer's turn has built the first; the second is next in line when a new event comes.
  second->reached.get_future().wait();
  lib->logEvent("later", std::nullopt);
  second->release.set_value();
  settle();
  advance(0.3);  // at 0.75 s "waiting" is due; "later" (0.85 s) is not
  settle();
  ASSERT_TRUE(waitForAnswered(4));
  waitUntilBufferIdle();
  std::vector<std::string> events;
  for (const auto& request : answered()) {
    if (request.endpoint == SandboxEndpoint::InAppEvent) events.push_back(bodyText(request, "event"));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"due_first", "due_second", "waiting"}));
}

// Waiting for the tracking decision holds launches and events until the user decides (the
// next poll releases them) or until the wait times out.
// A buffer without a capacity never drops. A burst larger than its backlog waits unbuilt
// (and uncached) until the buffer empties, instead of thousands of built bodies waiting in
// memory: all of it arrives, in the order logged.
TEST_F(Pipeline, BurstIntoAnUnboundedBufferWaitsUnbuiltAndArrivesInOrder) {
  const auto bundle = Platform::mainBundle();
  auto info = bundle->infoDictionary();
  info["TrakelleBufferSize"] = 0;
  Platform::setMainBundle(Bundle::withInfoDictionary(bundle->bundlePath(), std::move(info)));
  auto gate = holdFirstLaunch();
  auto lib = startedFacade();
  ASSERT_TRUE(waitForRequests(1));
  constexpr int kEvents = 3 * static_cast<int>(TKSDKRequestPipeline::kUnboundedBufferBacklog);
  for (int i = 0; i < kEvents; ++i) lib->logEvent("burst_" + std::to_string(i), std::nullopt);
  advance(0.4);
  settle();
  const auto buffer = TKSDKFacadeAccess::state(*lib)->networkBuffer;
  EXPECT_LE(buffer->elementCount(), TKSDKRequestPipeline::kUnboundedBufferBacklog);
  std::size_t waiting = 0;
  TKSDKFacadeAccess::state(*lib)->serial->sync(
      [&] { waiting = TKSDKFacadeAccess::pipeline(*lib)->requestsOnTheirWay(); });
  EXPECT_GE(waiting, static_cast<std::size_t>(kEvents) - TKSDKRequestPipeline::kUnboundedBufferBacklog);

  gate->open();
  ASSERT_TRUE(waitForAnswered(static_cast<std::size_t>(kEvents) + 1, std::chrono::seconds(60)));
  waitUntilBufferIdle();
  const auto sent = answered();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kEvents) + 1);
  EXPECT_EQ(sent[0].endpoint, SandboxEndpoint::FirstLaunch);
  for (int i = 0; i < kEvents; ++i)
    EXPECT_EQ(bodyText(sent[static_cast<std::size_t>(i) + 1], "event"), "burst_" + std::to_string(i));
  EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(Pipeline, TrackingDecisionWaitHoldsRequestsUntilDecidedOrTimedOut) {
  auto lib = facade();
  lib->setDisableCollectASA(true);
  lib->waitForATTUserAuthorizationWithTimeoutInterval(10);
  settle();
  lib->start();
  settle();
  advance(1);
  settle();
  EXPECT_EQ(bufferedRequests().size(), 0u);

  Platform::trackingAuthorization()->setTrackingAuthorizationStatus(TrackingAuthorization::kAuthorized);
  advance(0.5);
  ASSERT_TRUE(waitForRequests(1));
  const auto launch = requests(SandboxEndpoint::FirstLaunch).at(0);
  const Value* status = launch.bodyValue("att_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->asInt64(), 3);
  const Value* meta = launch.bodyValue("meta");
  ASSERT_TRUE(meta && meta->find("att"));
  EXPECT_EQ(*meta->find("att")->find("queued"), Value(true));
}

TEST_F(Pipeline, TrackingDecisionWaitReleasesRequestsAtTheTimeOut) {
  auto lib = facade();
  lib->setDisableCollectASA(true);
  lib->waitForATTUserAuthorizationWithTimeoutInterval(10);
  settle();
  lib->start();
  settle();
  advance(9);
  settle();
  EXPECT_EQ(bufferedRequests().size(), 0u);
  advance(1);
  ASSERT_TRUE(waitForRequests(1));
  const auto launch = requests(SandboxEndpoint::FirstLaunch).at(0);
  ASSERT_TRUE(launch.bodyValue("att_status"));
  EXPECT_EQ(launch.bodyValue("att_status")->asInt64(), 0);
}

// A response whose keys have unexpected types is read key by key: the bad ones are skipped.
TEST_F(Pipeline, ResponseKeysOfUnexpectedTypesAreIgnored) {
  sandbox().script(SandboxEndpoint::FirstLaunch,
                   SandboxAnswer::withStatus(
                       200, R"({"monitor":[1],"send_background":{"a":1},"wp_ver":7,"wp_domain":"x.example"})"));
  CompletionProbe probe;
  auto lib = startedFacade(&probe);
  ASSERT_TRUE(probe.waitForCall());
  EXPECT_FALSE(probe.error);
  settle();
  const auto& storage = TKSDKFacadeAccess::state(*lib)->storage;
  EXPECT_EQ(storage->stringForKey(TKSDKStorageKey::WaypathDomain), "x.example");
  EXPECT_FALSE(storage->stringForKey(TKSDKStorageKey::WaypathVersion));
  EXPECT_FALSE(TKSDKFacadeAccess::state(*lib)->read(
      [](const TKSDKFacadeState::Config& c) { return c.isBackgroundRequestEnabled; }));
}

// Event names and values of any shape make a request or a clear refusal, never a crash.
TEST_F(Pipeline, OddEventNamesAndValuesStillMakeRequests) {
  auto lib = startedFacade();
  ASSERT_TRUE(waitForRequests(1));
  lib->logEvent("", std::nullopt);
  lib->logEvent("ünïcødé ✓", Value(Value::Dictionary{{"名前", "值, with comma"}}));
  lib->logEvent("dated", Value(Value::Dictionary{{"when", Value::date(1)}}));
  // Large, yet within the one cache record an event may become (larger is refused).
  lib->logEvent("huge", Value(Value::Dictionary{{"blob", std::string(900 * 1024, 'x')}}));
  advance(0.4);
  ASSERT_TRUE(waitForRequests(5));
  waitUntilBufferIdle();
  const auto events = requests(SandboxEndpoint::InAppEvent);
  ASSERT_EQ(events.size(), 4u);
  for (const auto& event : events) EXPECT_TRUE(event.allChecksPassed()) << failedChecks(event);
  EXPECT_EQ(bodyText(events[1], "event"), "ünïcødé ✓");
  EXPECT_NE(bodyText(events[1], "eventvalue").find("%2C"), std::string::npos);
  EXPECT_EQ(bodyText(events[1], "eventvalue").find(','), std::string::npos);
  EXPECT_EQ(bodyText(events[2], "eventvalue"), "");  // a date is no JSON
  EXPECT_GT(bodyText(events[3], "eventvalue").size(), std::size_t{900} * 1024);
}

}  // namespace
}  // namespace trakelle
