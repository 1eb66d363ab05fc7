#include "platform/app/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Immortal.h"
#include "platform/base/Platform.h"

namespace trakelle {

struct NotificationCenter::Observer {
  ObserverToken token;
  std::string name;
  std::shared_ptr<DispatchQueue> queue;
  std::function<void(const Notification&)> block;
  // Atomic because deliver() reads it without holding the centre's mutex. Removal does not wait
  // for a block that has already passed the check.
  std::atomic<bool> removed{false};

  void deliver(const Notification& notification) const {
    if (!removed.load(std::memory_order_acquire)) block(notification);
  }
};

NotificationCenter& Platform::notificationCenter() {
  static Immortal<NotificationCenter> center;
  return *center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string name,
                                                                  std::shared_ptr<DispatchQueue> queue,
                                                                  std::function<void(const Notification&)> block) {
  if (!block) return kInvalidObserver;
  auto observer = std::make_shared<Observer>();
  observer->name = std::move(name);
  observer->queue = std::move(queue);
  observer->block = std::move(block);
  std::lock_guard lock(mutex_);
  observer->token = nextToken_++;
  observers_.push_back(observer);
  return observer->token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  std::shared_ptr<Observer> removed;  // released outside the lock: the block may own anything
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(observers_.begin(), observers_.end(),
                                  [&](const auto& observer) { return observer->token == token; });
  if (found == observers_.end()) return;
  removed = std::move(*found);
  observers_.erase(found);
  // Erasing only hides the observer from later posts; this flag stops deliveries already copied or
  // queued by earlier ones.
  removed->removed.store(true, std::memory_order_release);
}

void NotificationCenter::post(std::string name, std::optional<Notification::UserInfo> userInfo) {
  post(Notification{std::move(name), std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> recipients;
  {
    std::lock_guard lock(mutex_);
    for (const auto& observer : observers_) {
      if (observer->name.empty() || observer->name == notification.name) {
        recipients.push_back(observer);
      }
    }
  }
  for (const auto& observer : recipients) {
    if (observer->queue) {
      observer->queue->async([observer, notification] { observer->deliver(notification); });
    } else {
      observer->deliver(notification);
    }
  }
}

}  // namespace trakelle
