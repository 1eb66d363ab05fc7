#include <gtest/gtest.h>

#include <memory>

#include "facade/TKSDKCacheReplay.h"
#include "facade/TKSDKFacadeState.h"
#include "request/TKSDKEvent.h"
#include "support/TempDir.h"
#include "transport/TKSDKEventCache.h"

namespace trakelle {
namespace {

// A request that leaves the buffer keeps its claim until its file is gone: a replay that
// lists the directory in between must still find the file claimed, or it sends the
// request a second time.
TEST(CacheReplay, ARequestStaysClaimedUntilItsFileIsGone) {
  ScopedTempContainer container;
  TKSDKEvent record = TKSDKEvent::eventWithParameters(
      std::make_shared<Value::Dictionary>(Value::Dictionary{{"event", "e"}}), "", "6.14.3", 0x80);
  TKSDKEventCache::cacheEvent(&record);
  ASSERT_TRUE(record.filePath());
  const std::string path = *record.filePath();

  bool claimedWhileDeleting = false;
  TKSDKCacheReplay replay(std::make_shared<TKSDKFacadeState>(), [&](const TKSDKEvent& left, bool) {
    claimedWhileDeleting = TKSDKCacheReplay::isClaimed(path);
    TKSDKEventCache::deleteEvent(&left);
  });
  const auto claim = replay.claim(record);
  ASSERT_TRUE(TKSDKCacheReplay::isClaimed(path));
  replay.requestLeft(record);
  EXPECT_TRUE(claimedWhileDeleting);
  EXPECT_FALSE(TKSDKCacheReplay::isClaimed(path));
  EXPECT_TRUE(TKSDKEventCache::cachedEvents().empty());
}

}  // namespace
}  // namespace trakelle
