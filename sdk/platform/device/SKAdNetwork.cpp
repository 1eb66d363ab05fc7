/*
 * Simulates StoreKit's ad-network class: its calls are logged with their arguments, and the two
 * postback updates also answer a completion on a serial queue. Logging comes first and does not
 * depend on the system version; the version and the removed selectors decide only whether the
 * completion is answered. The Platform functions keep one shared instance and register a runtime
 * factory under the class name, so a lookup by name reaches that same instance.
 */
#include "platform/device/SKAdNetwork.h"

#include <algorithm>
#include <utility>

#include "platform/app/Runtime.h"
#include "platform/base/Platform.h"
#include "platform/device/Device.h"
#include "platform/device/SystemFrameworks.h"
#include "platform/dispatch/DispatchQueue.h"

namespace trakelle {
namespace {

constexpr OperatingSystemVersion kClassIntroduced{11, 3, 0};

// Versions compare part by part: 16.1 is 16.1.0, which is below 16.1.1, so that system has the
// 15.4 postback method but not the coarse one.
OperatingSystemVersion introducedIn(std::string_view selector) {
  if (selector == SKAdNetwork::kRegisterSelector) return kClassIntroduced;
  if (selector == SKAdNetwork::kUpdateSelector) return {14, 0, 0};
  if (selector == SKAdNetwork::kPostbackSelector) return {15, 4, 0};
  if (selector == SKAdNetwork::kPostbackCoarseSelector) return {16, 1, 1};
  return {9999, 0, 0};  // no other method exists
}

bool runningAtLeast(const OperatingSystemVersion& version) {
  return Platform::device()->isOperatingSystemAtLeastVersion(version);
}

}  // namespace

SKAdNetwork::SKAdNetwork() : queue_(DispatchQueue::serial("storekit.skadnetwork.completions")) {}

std::optional<std::string> SKAdNetwork::coarseConversionValueSymbol(std::string_view symbolName) {
  // The constants share the coarse method's version, so on an older system even a known name
  // yields nothing. Removing that selector does not hide them, because only the version is
  // checked.
  if (!runningAtLeast(introducedIn(kPostbackCoarseSelector))) return std::nullopt;
  if (symbolName == "SKAdNetworkCoarseConversionValueHigh") return std::string(kCoarseConversionValueHigh);
  if (symbolName == "SKAdNetworkCoarseConversionValueMedium") return std::string(kCoarseConversionValueMedium);
  if (symbolName == "SKAdNetworkCoarseConversionValueLow") return std::string(kCoarseConversionValueLow);
  return std::nullopt;
}

bool SKAdNetwork::respondsToSelector(std::string_view selector) const {
  {
    std::lock_guard lock(mutex_);
    // Removal wins over the version, so restoring a selector brings it back only on a system new
    // enough to have it.
    if (removedSelectors_.contains(selector)) return false;
  }
  return runningAtLeast(introducedIn(selector));
}

void SKAdNetwork::record(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void SKAdNetwork::complete(Completion completion) {
  if (!completion) return;
  std::optional<Error> error;
  {
    std::lock_guard lock(mutex_);
    // Copied when the call is made: a later setCompletionError() does not change an answer already
    // queued.
    error = completionError_;
  }
  queue_->async([completion = std::move(completion), error = std::move(error)] { completion(error); });
}

void SKAdNetwork::registerAppForAdNetworkAttribution() { record(Call{std::string(kRegisterSelector), {}, {}, {}}); }

// There is no completion to answer, so the call is only logged, whatever the system version.
void SKAdNetwork::updateConversionValue(std::int64_t value) {
  record(Call{std::string(kUpdateSelector), value, {}, {}});
}

void SKAdNetwork::updatePostbackConversionValue(std::int64_t fineValue, Completion completion) {
  record(Call{std::string(kPostbackSelector), fineValue, {}, {}});
  if (respondsToSelector(kPostbackSelector)) complete(std::move(completion));
}

void SKAdNetwork::updatePostbackConversionValue(std::int64_t fineValue, std::string coarseValue, bool lockWindow,
                                                Completion completion) {
  record(Call{std::string(kPostbackCoarseSelector), fineValue, std::move(coarseValue), lockWindow});
  if (respondsToSelector(kPostbackCoarseSelector)) complete(std::move(completion));
}

std::vector<SKAdNetwork::Call> SKAdNetwork::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void SKAdNetwork::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void SKAdNetwork::setCompletionError(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  completionError_ = std::move(error);
}

void SKAdNetwork::removeSelector(std::string_view selector) {
  std::lock_guard lock(mutex_);
  removedSelectors_.emplace(selector);
}

void SKAdNetwork::restoreSelector(std::string_view selector) {
  std::lock_guard lock(mutex_);
  if (auto it = removedSelectors_.find(selector); it != removedSelectors_.end()) removedSelectors_.erase(it);
}

void SKAdNetwork::removeClass() {
  Platform::runtime().unregisterClass(kClassName);
  Platform::systemFrameworks()->removeClass(kFramework, kClassName);
}

void SKAdNetwork::waitForCompletions() const {
  // The queue is serial, so this empty block returns only after the completions posted before it
  // have run.
  queue_->sync([] {});
}

namespace {

struct NetworkSlot {
  std::mutex mutex;
  std::shared_ptr<SKAdNetwork> current;
};

NetworkSlot& networkSlot() {
  static auto* slot = new NetworkSlot();  // used until exit, from any thread
  return *slot;
}

// A phone whose StoreKit has the class links it at launch: the name is known from the start.
void registerClass() {
  // Both conditions are needed: a new enough system can still have had the class taken out of its
  // frameworks.
  if (!runningAtLeast(kClassIntroduced) || !Platform::systemFrameworks()->classExists(SKAdNetwork::kClassName)) {
    return;
  }
  // The factory asks for the current instance each time it runs instead of capturing one, so it
  // also finds a network set after registration.
  Platform::runtime().registerFactory(std::string(SKAdNetwork::kClassName),
                                      [] { return std::static_pointer_cast<void>(Platform::skAdNetwork()); });
}

}  // namespace

std::shared_ptr<SKAdNetwork> Platform::skAdNetwork() {
  NetworkSlot& slot = networkSlot();
  std::shared_ptr<SKAdNetwork> made;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.current) return slot.current;
    slot.current = std::make_shared<SKAdNetwork>();
    // Returned in place of slot.current, which another thread may replace once the lock is gone.
    made = slot.current;
  }
  // Runs after the lock is dropped, because the factory calls back into this function, which locks
  // the same non-recursive mutex.
  registerClass();
  return made;
}

void Platform::setSKAdNetwork(std::shared_ptr<SKAdNetwork> network) {
  NetworkSlot& slot = networkSlot();
  std::unique_lock lock(slot.mutex);
  slot.current.swap(network);
  // Read under the lock, and true when the slot now holds an instance. After a null argument it is
  // false, and registration is left to the next skAdNetwork(), which makes a new instance.
  const bool replaced = slot.current != nullptr;
  lock.unlock();  // the replaced one is released outside the lock
  if (replaced) registerClass();
}

}  // namespace trakelle
