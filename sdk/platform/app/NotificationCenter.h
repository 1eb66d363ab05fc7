#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/Notification.h"

namespace trakelle {

class DispatchQueue;

// Delivers named notifications to the observers registered for them. The process-wide
// centre is Platform::notificationCenter(); tests may make their own.
//
// An observer with a queue gets each notification as work on that queue; one without gets
// it on the posting thread, before post() returns. Observers see notifications in the order
// they registered. No lock is held while an observer runs, so observers may post, add and
// remove observers. An observer removed before its delivery has run is not called; one added
// during a post first hears the next post.
class NotificationCenter {
 public:
  using ObserverToken = std::uint64_t;
  static constexpr ObserverToken kInvalidObserver = 0;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // An empty name observes every notification. Returns kInvalidObserver for an empty block.
  ObserverToken addObserver(std::string name, std::shared_ptr<DispatchQueue> queue,
                            std::function<void(const Notification&)> block);
  void removeObserver(ObserverToken token);

  void post(std::string name, std::optional<Notification::UserInfo> userInfo = std::nullopt);
  void post(const Notification& notification);

 private:
  struct Observer;

  std::mutex mutex_;
  ObserverToken nextToken_ = 1;
  std::vector<std::shared_ptr<Observer>> observers_;  // in registration order
};

}  // namespace trakelle
