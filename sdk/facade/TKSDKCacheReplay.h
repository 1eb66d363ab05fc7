#pragma once

#include <functional>
#include <memory>
#include <string>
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
  // Removes a delivered or dropped request's file; with `moreToCome`, other requests are
  // on their way into the cache.
  using DeleteFile = std::function<void(const TKSDKEvent& record, bool moreToCome)>;

  // `deleteFile` defaults to the offline cache's own deletion.
  explicit TKSDKCacheReplay(std::shared_ptr<TKSDKFacadeState> state, DeleteFile deleteFile = nullptr);

  // Claims the record's file (when it has one) for as long as the returned token lives;
  // the operation that carries the record holds it, and so do the copies a rollback makes.
  std::shared_ptr<void> claim(const TKSDKEvent& record);

  // The request has left the buffer for good (answered or evicted): its file goes, and
  // only then the claim, so no replay can find the file unclaimed.
  void requestLeft(const TKSDKEvent& record, bool moreToCome = false);

  // Whether a buffer of this process holds the request cached at `path`.
  static bool isClaimed(const std::string& path);

  // Serial queue: the cached records to queue again, oldest first. Once per facade, and
  // not while the client is stopped or has no app id (the files wait for a later call).
  std::vector<std::shared_ptr<TKSDKEvent>> takeRecordsToReplay();

 private:
  const std::shared_ptr<TKSDKFacadeState> state_;
  const DeleteFile deleteFile_;
  bool replayed_ = false;  // serial queue only
};

}  // namespace trakelle
