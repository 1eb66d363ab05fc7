#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FacadeE2E.h"
#include "journal/TKSDKJournal.h"
#include "platform/base/Platform.h"
#include "platform/data/Format.h"
#include "platform/data/PackedValue.h"
#include "platform/io/FileFaults.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Container.h"
#include "platform/time/ManualClock.h"
#include "transport/TKSDKEventCache.h"
#include "trakelle/TrakelleAdRevenue.h"

namespace trakelle {
namespace {

class JournalReplay : public FacadeE2E {
 protected:
  static std::string journalPath() {
    return TKSDKJournal::pathForCachesDirectory(Platform::container()->cachesDirectory());
  }
  // The journal as a SIGKILL would leave it: taken while the facade is alive, put back
  // once it is gone (a facade that goes away tells its callers and closes their records).
  std::string journalNow() const { return FileSystem::readFile(journalPath()).value_or(""); }
  void restore(const std::string& bytes) {
    ::unlink(journalPath().c_str());
    ASSERT_FALSE(FileSystem::writeFileAtomically(journalPath(), bytes, 0600));
  }
  static std::vector<std::string> openNames(const std::string& journal) {
    std::vector<std::string> names;
    for (const auto& entry : TKSDKJournal::parse(journal)) {
      std::string_view packed = entry.packed;
      names.emplace_back(*PackedValue::takeTextChecked(packed));
    }
    return names;
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& request : requests(SandboxEndpoint::InAppEvent)) names.push_back(bodyText(request, "eventName"));
    return names;
  }
};

// Events still in their delay when the process dies are sent by the next start, in their
// order and with the time of their call; the journal never holds the developer key.
TEST_F(JournalReplay, EventsLoggedBeforeADeathAreSentByTheNextStart) {
  auto lib = facade();
  lib->setDisableCollectASA(true);
  lib->start();
  settle();
  waitUntilBufferIdle();
  const std::size_t before = bufferedRequests().size();

  const double calledAt = Platform::clock()->now();
  lib->logEvent("first", Value(Value::Dictionary{{"level", 3}}));
  lib->logEvent("second", std::nullopt);
  lib->logLocation(2.5, 48.75);
  EXPECT_EQ(lib->deliveryReport().inJournal, 3u);
  EXPECT_GE(lib->deliveryReport().notAnswered, 3u);
  const std::string atDeath = journalNow();
  EXPECT_EQ(atDeath.find(kDevKey), std::string::npos);
  relaunch();
  lib.reset();
  restore(atDeath);

  advance(30);
  lib = facade();
  ASSERT_TRUE(waitForRequests(before + 3));
  waitUntilBufferIdle();
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"first", "second", "tk_location_coordinates"}));
  for (const auto& request : requests(SandboxEndpoint::InAppEvent)) {
    EXPECT_TRUE(request.allChecksPassed()) << failedChecks(request);
    EXPECT_EQ(bodyText(request, "timestamp"), formatString("%f", calledAt));
  }
  ASSERT_TRUE(lib->flush(20));
  const auto report = lib->deliveryReport();
  EXPECT_TRUE(report.allDelivered()) << report.notAnswered << " " << report.inJournal << " " << report.inCache;
}

// An event whose file reached the cache is the cache's to send: a death after that sends
// it once, not once from each.
TEST_F(JournalReplay, EventsAlreadyCachedAreNotSentTwice) {
  goOffline();
  auto lib = facade();
  lib->setDisableCollectASA(true);
  lib->start();
  settle();
  waitUntilBufferIdle();
  const std::size_t cachedBefore = cacheFiles().size();
  lib->logEvent("cached", std::nullopt);
  advance(0.4);
  settle();
  waitUntilBufferIdle();
  settle();
  ASSERT_EQ(cacheFiles().size(), cachedBefore + 1);
  const std::string atDeath = journalNow();
  EXPECT_EQ(lib->deliveryReport().inCache, cachedBefore + 1);
  relaunch();
  lib.reset();
  restore(atDeath);

  sandbox().clearScripts();
  lib = facade();
  lib->setDisableCollectASA(true);
  ASSERT_TRUE(waitForAnswered(cachedBefore + 1))
      << answered().size() << " answered, events " << eventNames().size() << " cached " << cacheFiles().size();
  waitUntilBufferIdle();
  settle();
  waitUntilBufferIdle();
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"cached"}));
}

// An event without a cache file (the cache's disk refuses) whose first attempt fails: its
// caller hears so once, and its record stays open until the service answers it, since a
// death before that would otherwise leave no copy of it anywhere.
TEST_F(JournalReplay, AnEventWithoutAFileStaysRecordedUntilItIsAnswered) {
  auto lib = facade();
  lib->setDisableCollectASA(true);
  lib->start();
  settle();
  waitUntilBufferIdle();
  ASSERT_TRUE(waitForAnswered(1));
  goOffline();
  FileFaults::failUnder(TKSDKEventCache::cacheDirectory(), ENOSPC);
  auto heard = std::make_shared<std::atomic<int>>(0);
  lib->logEventWithEventName("nofile", std::nullopt,
                             [heard](const std::optional<Value>&, const std::optional<TKSDKError>&) { ++*heard; });
  for (int step = 0; step < 60 && heard->load() == 0; ++step) {
    advance(1);
    settle();
    waitUntilBufferIdle();
  }
  ASSERT_EQ(heard->load(), 1);
  EXPECT_TRUE(cacheFiles().empty());
  EXPECT_EQ(lib->deliveryReport().inJournal, 1u);
  EXPECT_EQ(openNames(journalNow()), (std::vector<std::string>{"nofile"}));

  FileFaults::disarm();
  sandbox().clearScripts();
  lib->logEvent("next", std::nullopt);  // the buffer tries again as it takes the next one
  for (int step = 0; step < 120 && lib->deliveryReport().inJournal != 0; ++step) {
    advance(5);
    settle();
    waitUntilBufferIdle();
  }
  std::size_t answeredNofile = 0;
  for (const auto& request : answered()) answeredNofile += bodyText(request, "eventName") == "nofile";
  EXPECT_EQ(answeredNofile, 1u) << eventNames().size();
  EXPECT_EQ(lib->deliveryReport().inJournal, 0u);
  EXPECT_TRUE(openNames(journalNow()).empty());
}

// A record whose checksum holds but whose time is no time a call was made at is dropped
// with a log line, never built: its time would go on the wire as it is.
TEST_F(JournalReplay, RecordsWithAnImplausibleTimeAreNotBuilt) {
  const double now = Platform::clock()->now();
  const std::vector<std::pair<std::string, double>> times = {
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"huge", 1e300},
      {"negative", -12345.5},
      {"ahead", now + 86'400},
      {"good", now - 5},
  };
  {
    auto journal = TKSDKJournal::forCurrentContainer();
    ASSERT_TRUE(journal);
    for (const auto& [name, t] : times) {
      std::string packed;
      PackedValue::appendText(name, packed);
      packed.push_back(0);
      ASSERT_NE(journal->append(t, 0x80, packed), 0u);
    }
  }
  auto lib = facade();
  lib->setDisableCollectASA(true);
  lib->start();
  settle();
  waitUntilBufferIdle();
  for (int step = 0; step < 20 && eventNames().empty(); ++step) {
    advance(1);
    settle();
    waitUntilBufferIdle();
  }
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"good"}));
  EXPECT_EQ(lib->deliveryReport().inJournal, 0u);
}

// Ad revenue is recorded before the host's call returns, like an event: a death before
// its request is cached (here it never is: the cache's disk refuses) leaves it to the next
// start, which sends it as ad revenue with the time of the call.
TEST_F(JournalReplay, AdRevenueOutlivesADeathBeforeItIsCached) {
  auto lib = facade();
  lib->setDisableCollectASA(true);
  lib->start();
  settle();
  waitUntilBufferIdle();
  ASSERT_TRUE(waitForAnswered(1));
  goOffline();
  FileFaults::failUnder(TKSDKEventCache::cacheDirectory(), ENOSPC);
  TrakelleAdRevenue::start();
  const double calledAt = Platform::clock()->now();
  TrakelleAdRevenue::shared()->logAdRevenueWithMonetizationNetwork("journal_net", 1, 1.25, "USD", std::nullopt);
  const std::string atDeath = journalNow();
  EXPECT_EQ(openNames(atDeath), (std::vector<std::string>{"adrevenue_event"}));
  EXPECT_NE(atDeath.find("journal_net"), std::string::npos);
  advance(1);
  settle();
  waitUntilBufferIdle();
  FileFaults::disarm();
  relaunch();
  lib.reset();
  restore(atDeath);

  sandbox().clearScripts();
  advance(30);
  lib = facade();
  lib->setDisableCollectASA(true);
  for (int step = 0; step < 40 && requests(SandboxEndpoint::AdRevenue).empty(); ++step) {
    advance(1);
    settle();
    waitUntilBufferIdle();
  }
  const auto sent = requests(SandboxEndpoint::AdRevenue);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(bodyText(sent[0], "timestamp"), formatString("%f", calledAt));
  EXPECT_NE(sent[0].plaintext.value_or(sent[0].body).find("journal_net"), std::string::npos);
}

}  // namespace
}  // namespace trakelle
