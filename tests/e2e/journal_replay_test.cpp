#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "FacadeE2E.h"
#include "journal/TKSDKJournal.h"
#include "platform/base/Platform.h"
#include "platform/data/Format.h"
#include "platform/io/FileSystem.h"
#include "platform/storage/Container.h"
#include "platform/time/ManualClock.h"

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
  ASSERT_TRUE(waitForAnswered(cachedBefore + 1)) << answered().size() << " answered, events " << eventNames().size() << " cached " << cacheFiles().size();
  waitUntilBufferIdle();
  settle();
  waitUntilBufferIdle();
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"cached"}));
}

}  // namespace
}  // namespace trakelle
