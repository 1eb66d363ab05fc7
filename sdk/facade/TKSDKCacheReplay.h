#pragma once

#include <memory>
#include <vector>

namespace trakelle {

class TKSDKEvent;
class TKSDKFacadeState;

// Sends again what an earlier run (or an earlier facade of this run) left in the offline
// cache, without ever queuing one file twice: every cached request that a network buffer
// of this process holds is claimed, and a replay passes claimed files by. The claims are
// process-wide because two facades can live side by side for a moment (the app may still
// hold the old one after a reset).
class TKSDKCacheReplay {
 public:
  explicit TKSDKCacheReplay(std::shared_ptr<TKSDKFacadeState> state);

  // Claims the record's file (when it has one) for as long as the returned token lives;
  // the operation that carries the record holds it, and so do the copies a rollback makes.
  std::shared_ptr<void> claim(const TKSDKEvent& record);

  // The request has left the buffer for good (answered or evicted): its file goes, and
  // with it the claim.
  void requestLeft(const TKSDKEvent& record);

  // Serial queue: the cached records to queue again, oldest first. Once per facade, and
  // not while the client is stopped (the files wait for a later call).
  std::vector<std::shared_ptr<TKSDKEvent>> takeRecordsToReplay();

 private:
  const std::shared_ptr<TKSDKFacadeState> state_;
  bool replayed_ = false;  // serial queue only
};

}  // namespace trakelle
