/*
 * Simulates the attribution framework: update calls are logged, and their completions are answered
 * on a serial queue with whatever error is configured. An update goes through record(), then
 * supports(), then complete(), each taking mutex_ for itself because the mutex is not recursive.
 * complete() settles the answer at once and either posts it or keeps it for
 * releaseHeldCompletions(). Platform hands out one shared instance, made on first request and
 * replaceable.
 */
#include "platform/device/AdAttributionKit.h"

#include <utility>

#include "platform/base/Platform.h"
#include "platform/device/Device.h"
#include "platform/device/SystemFrameworks.h"
#include "platform/dispatch/DispatchQueue.h"

namespace trakelle {
namespace {

// On 17.5 the untagged call is offered, since 17.4 has passed, while the tagged one is not before
// 18.4.
OperatingSystemVersion introducedIn(std::string_view method) {
  if (method == AdAttributionKit::kUpdateCall) return {17, 4, 0};
  if (method == AdAttributionKit::kUpdateWithTagCall) return {18, 4, 0};
  return {9999, 0, 0};  // no other call exists
}

}  // namespace

AdAttributionKit::AdAttributionKit() : queue_(DispatchQueue::serial("adattributionkit.postback.completions")) {}

bool AdAttributionKit::supports(std::string_view method) const {
  {
    // Held only for the set lookup, so mutex_ is free again while Platform is asked.
    std::lock_guard lock(mutex_);
    if (removedCalls_.contains(method)) return false;
  }
  return Platform::device()->isOperatingSystemAtLeastVersion(introducedIn(method)) &&
         Platform::systemFrameworks()->classExists(kPostbackClass);
}

void AdAttributionKit::record(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void AdAttributionKit::complete(Completion completion, bool tagged) {
  if (!completion) return;
  std::function<void()> answer;
  {
    std::lock_guard lock(mutex_);
    // A tagged update prefers the tagged error and falls back to the general one when none is set.
    // The error is copied now, so a later change of either setting does not alter answers already
    // made, held ones included.
    auto error = tagged && taggedCompletionError_ ? taggedCompletionError_ : completionError_;
    answer = [completion = std::move(completion), error = std::move(error), twice = runTwice_] {
      completion(error);
      if (twice) completion(error);
    };
    if (hold_) {
      held_.push_back(std::move(answer));
      return;
    }
  }
  queue_->async(std::move(answer));
}

void AdAttributionKit::updateConversionValue(std::int64_t fineValue, std::string coarseValue, bool lockPostback,
                                             Completion completion) {
  record(Call{std::string(kUpdateCall), fineValue, std::move(coarseValue), lockPostback, std::nullopt});
  if (supports(kUpdateCall)) complete(std::move(completion), false);
}

void AdAttributionKit::updateConversionValue(PostbackUpdate update, Completion completion) {
  const bool tagged = update.conversionTag.has_value();
  record(Call{std::string(kUpdateWithTagCall), update.fineConversionValue, std::move(update.coarseConversionValue),
              update.lockPostback, std::move(update.conversionTag)});
  if (supports(kUpdateWithTagCall)) complete(std::move(completion), tagged);
}

std::vector<AdAttributionKit::Call> AdAttributionKit::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void AdAttributionKit::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void AdAttributionKit::setCompletionError(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  completionError_ = std::move(error);
}

void AdAttributionKit::setTaggedCompletionError(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  taggedCompletionError_ = std::move(error);
}

// Turning holding off releases nothing: answers already in held_ stay there until
// releaseHeldCompletions(), which in turn leaves hold_ as it was.
void AdAttributionKit::holdCompletions(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

void AdAttributionKit::releaseHeldCompletions() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    // The swap empties held_ under the lock, so no held answer is posted by two releases; posting
    // then goes on without the lock, in the order the answers were held.
    held.swap(held_);
  }
  for (auto& answer : held) queue_->async(std::move(answer));
}

void AdAttributionKit::setCompletionsRunTwice(bool twice) {
  std::lock_guard lock(mutex_);
  runTwice_ = twice;
}

void AdAttributionKit::removeCall(std::string_view method) {
  std::lock_guard lock(mutex_);
  removedCalls_.emplace(method);
}

void AdAttributionKit::restoreCall(std::string_view method) {
  std::lock_guard lock(mutex_);
  if (auto it = removedCalls_.find(method); it != removedCalls_.end()) removedCalls_.erase(it);
}

void AdAttributionKit::removeFramework() { Platform::systemFrameworks()->remove(kFramework); }

void AdAttributionKit::waitForCompletions() const {
  // The queue is serial, so this empty block runs after everything posted before it. Held answers
  // are not on the queue yet and are not waited for.
  queue_->sync([] {});
}

namespace {

struct KitSlot {
  std::mutex mutex;
  std::shared_ptr<AdAttributionKit> current;
};

KitSlot& kitSlot() {
  static auto* slot = new KitSlot();  // used until exit, from any thread
  return *slot;
}

}  // namespace

std::shared_ptr<AdAttributionKit> Platform::adAttributionKit() {
  KitSlot& slot = kitSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.current) slot.current = std::make_shared<AdAttributionKit>();
  return slot.current;
}

void Platform::setAdAttributionKit(std::shared_ptr<AdAttributionKit> kit) {
  KitSlot& slot = kitSlot();
  std::unique_lock lock(slot.mutex);
  // After the swap `kit` owns the old instance. A null argument empties the slot, and the next
  // adAttributionKit() makes a fresh one.
  slot.current.swap(kit);
  lock.unlock();  // the replaced one is released outside the lock
}

}  // namespace trakelle
