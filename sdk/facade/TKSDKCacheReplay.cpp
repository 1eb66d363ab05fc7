#include "facade/TKSDKCacheReplay.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "facade/TKSDKFacadeState.h"
#include "request/TKSDKEvent.h"
#include "transport/TKSDKEventCache.h"

namespace trakelle {

namespace {

// Which cached files a network buffer of this process holds right now. A claim is dropped
// when the request leaves the buffer for good, or when the last copy of its operation goes.
class CacheClaims {
 public:
  static CacheClaims& shared() {
    static auto* claims = new CacheClaims();  // used until exit, from any thread
    return *claims;
  }
  void claim(const std::string& path, const std::shared_ptr<void>& owner) {
    std::lock_guard guard(mutex_);
    claims_[path] = owner;
  }
  void release(const std::string& path) {
    std::lock_guard guard(mutex_);
    claims_.erase(path);
  }
  bool isClaimed(const std::string& path) {
    std::lock_guard guard(mutex_);
    const auto it = claims_.find(path);
    if (it == claims_.end()) return false;
    if (!it->second.expired()) return true;
    claims_.erase(it);
    return false;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<void>> claims_;
};

struct Claim {};

}  // namespace

TKSDKCacheReplay::TKSDKCacheReplay(std::shared_ptr<TKSDKFacadeState> state, DeleteFile deleteFile)
    : state_(std::move(state)),
      deleteFile_(deleteFile ? std::move(deleteFile) : [](const TKSDKEvent& record, bool moreToCome) {
        if (moreToCome) {
          TKSDKEventCache::deleteEventKeepingStorage(&record);
        } else {
          TKSDKEventCache::deleteEvent(&record);
          TKSDKEventCache::releaseKeptStorage();
        }
      }) {}

std::shared_ptr<void> TKSDKCacheReplay::claim(const TKSDKEvent& record) {
  auto token = std::make_shared<Claim>();
  if (record.filePath()) CacheClaims::shared().claim(*record.filePath(), token);
  return token;
}

void TKSDKCacheReplay::requestLeft(const TKSDKEvent& record, bool moreToCome) {
  deleteFile_(record, moreToCome);
  if (record.filePath()) CacheClaims::shared().release(*record.filePath());
}

bool TKSDKCacheReplay::isClaimed(const std::string& path) { return CacheClaims::shared().isClaimed(path); }

std::vector<std::shared_ptr<TKSDKEvent>> TKSDKCacheReplay::takeRecordsToReplay() {
  state_->assertOnSerialQueue();
  std::vector<std::shared_ptr<TKSDKEvent>> records;
  // Stopped: the files stay, for the release of the switch (or a later run) to replay.
  if (replayed_ || state_->isStopped() || state_->appleAppID().empty()) return records;
  replayed_ = true;
  for (auto& event : TKSDKEventCache::cachedEvents()) {
    if (event.filePath() && CacheClaims::shared().isClaimed(*event.filePath())) continue;
    records.push_back(std::make_shared<TKSDKEvent>(std::move(event)));
  }
  return records;
}

}  // namespace trakelle
