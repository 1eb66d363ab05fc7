#include "facade/TKSDKPipelineBufferDelegate.h"

#include <algorithm>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKCacheReplay.h"
#include "facade/TKSDKEventParameters.h"
#include "facade/TKSDKFacadeState.h"
#include "facade/TKSDKRequestPipeline.h"
#include "platform/dispatch/DispatchQueue.h"
#include "privacy/TKSDKiAdClient.h"
#include "request/TKSDKEvent.h"
#include "request/TrakelleUtils.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "transport/TKSDKBuffer.h"
#include "transport/TKSDKOperation.h"

namespace trakelle {

namespace {

bool has(TKSDKEventOptions options, TKSDKEventOptions bits) { return (options & bits) != 0; }
bool isLaunch(TKSDKEventOptions options) { return has(options, TKSDKEventOptionLaunch); }

}  // namespace

TKSDKPipelineBufferDelegate::TKSDKPipelineBufferDelegate(std::shared_ptr<TKSDKFacadeState> state,
                                                         std::shared_ptr<TKSDKCacheReplay> replay,
                                                         std::shared_ptr<DispatchQueue> fileQueue)
    : state_(std::move(state)), replay_(std::move(replay)), fileQueue_(std::move(fileQueue)) {}

void TKSDKPipelineBufferDelegate::holdBackUntilReady() {
  // What makes it ready may already be waiting behind it, and no addition would follow:
  // the rollback sorts again itself.
  state_->networkBuffer->setAutoFlush(false);
  resortAfterRollback_.store(true);
}

void TKSDKPipelineBufferDelegate::sortElements(Elements& elements, const ReadinessFunction& isReady) {
  struct Key {
    bool ready;
    std::uint64_t rank;
  };
  const auto keyOf = [&isReady](const TKSDKOperation& operation) {
    return Key{!isReady || isReady(operation), TKSDKBuffer::defaultRank(operation)};
  };
  // A request that cannot go yet must never hold up one that can, whatever its rank.
  const auto goesBefore = [](const Key& a, const Key& b) {
    if (a.ready != b.ready) return a.ready;
    return a.rank > b.rank;
  };
  // A stable insertion sort: each addition puts one request behind a list already in
  // order, so this costs a comparison per request and no scratch memory, where a stable
  // sort of the whole list allocated on every addition.
  for (std::size_t i = 1; i < elements.size(); ++i) {
    const Key key = keyOf(*elements[i]);
    if (!goesBefore(key, keyOf(*elements[i - 1]))) continue;
    const auto end = elements.begin() + static_cast<std::ptrdiff_t>(i);
    // Behind every request it does not go before, so equals keep their order.
    const auto at = std::upper_bound(elements.begin(), end, key,
                                     [&](const Key& k, const auto& element) { return goesBefore(k, keyOf(*element)); });
    std::rotate(at, end, end + 1);
  }
}

void TKSDKPipelineBufferDelegate::sort(Elements& elements) const {
  // What readiness depends on is read once for the whole list, not once per request.
  const Readiness readiness = currentReadiness();
  sortElements(elements, [&readiness](const TKSDKOperation& operation) { return readiness.allows(operation); });
}

TKSDKPipelineBufferDelegate::Readiness TKSDKPipelineBufferDelegate::currentReadiness() const {
  return Readiness{state_->storage->boolForKey(TKSDKStorageKey::ReadyToSendEvents), !state_->devKey().empty()};
}

bool TKSDKPipelineBufferDelegate::Readiness::allows(const TKSDKOperation& operation) const {
  const auto& record = operation.userObject();
  if (!record || has(record->options(), TKSDKEventMaskInternal)) return true;
  if (has(record->options(), TKSDKEventOptionInAppEvent) && !eventsMayGo) return false;
  // Cached records carry no developer key: they take the current one when they are sent.
  return hasDeveloperKey || record->key();
}

void TKSDKPipelineBufferDelegate::willReorderBuffer(TKSDKBuffer& buffer, Elements& elements) {
  sort(elements);
  buffer.setAutoFlush(true);
  buffer.flush();
}

void TKSDKPipelineBufferDelegate::didLockElement(const TKSDKOperation& element) {
  const auto& record = element.userObject();
  if (!record || has(record->options(), TKSDKEventMaskInternal) || !record->parameters()) return;
  auto& storage = *state_->storage;
  auto& body = *record->parameters();
  std::int64_t launches = storage.launchCnt();
  std::int64_t inApps = storage.inAppCnt();
  if (isLaunch(record->options())) {
    if (launches <= 1) {
      if (const double installDate = storage.doubleForKey(TKSDKStorageKey::CurrentLastInstallDate); installDate != 0) {
        body["last_install_date"] = installDate;
      }
      tklog("Get AppStore Receipt");
      const Value::Dictionary receipt = state_->components.receipt->getStoreReceipt();
      const std::string receiptText = tksdk_stringify(Value(receipt));
      tklog("AppStore Receipt: %@", receiptText);
      if (const auto it = receipt.find("data"); it != receipt.end() && !it->second.isString()) {
        body["installReceiptData"] = receiptText;
        tklog("Added AppStore Receipt!");
      }
      auto token = state_->read([](const TKSDKFacadeState::Config& c) { return c.appleSearchAdsToken; });
      if (!token || token->empty()) {
        token = state_->iAdClient->appleAdsAttributionToken();
        state_->write([&](TKSDKFacadeState::Config& c) { c.appleSearchAdsToken = token; });
        state_->components.skan->registerAppForAdNetworkAttribution();
      }
      body["asa_data"] = *token;
      tklog("Added Apple Ads Attribution token");
    }
    ++launches;
  } else {
    ++inApps;
  }
  TKSDKEventParameters::addCounters(body, launches, inApps);
}

void TKSDKPipelineBufferDelegate::didFlushWithStatusCodes(std::vector<std::int64_t> statusCodes,
                                                          std::function<void()> commit,
                                                          std::function<void()> rollback) {
  if (statusCodes.empty() || statusCodes.back() != kStatusRetry) {
    if (!statusCodes.empty() && statusCodes.back() == kStatusAnswered) backoff_.reset();
    commit();
    return;
  }
  // Queued on the buffer queue ahead of the rollback, so the copy it puts back waits.
  if (backOffAfterRollback_.exchange(false)) {
    if (const auto delay = backoff_.nextDelay()) {
      tklog("[HTTP] No answer from the service (%u in a row): next try in %.1f s", backoff_.failuresInARow(), *delay);
      state_->networkBuffer->pauseFlushes(*delay);
    }
  }
  rollback();
  // Runs on the buffer queue after the rollback has put the request back at the head.
  if (resortAfterRollback_.exchange(false)) resume();
}

void TKSDKPipelineBufferDelegate::noteUnansweredAttempt() { backOffAfterRollback_.store(true); }

void TKSDKPipelineBufferDelegate::resume() {
  const auto buffer = state_->networkBuffer;
  buffer->bufferQueue()->async([weakSelf = weak_from_this(), buffer] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto& pending = buffer->currentElements();
    self->sort(pending);
    if (pending.empty() || !self->isReadyToSend(*pending.front())) return;
    buffer->setAutoFlush(true);
    buffer->flushIfNeeded();
  });
}

bool TKSDKPipelineBufferDelegate::isReadyToSend(const TKSDKOperation& operation) const {
  return currentReadiness().allows(operation);
}

void TKSDKPipelineBufferDelegate::didRemoveElement(const std::shared_ptr<TKSDKOperation>& element,
                                                   TKSDKBuffer& buffer) {
  const auto& record = element->userObject();
  if (!record || has(record->options(), TKSDKEventMaskInternal)) return;
  // While requests wait in the buffer, more are coming, and the file's storage is kept for
  // one of theirs; the last to leave lets all of it go.
  const bool moreToCome = !buffer.currentElements().empty();
  // Deleting a file waits for the file system's journal, which a commit of new files may
  // hold for a while: done on the queue of those commits, the next request goes out
  // without waiting for it. The file stays claimed until it is gone, so no replay takes
  // it up meanwhile.
  fileQueue_->async([replay = replay_, record, moreToCome] { replay->requestLeft(*record, moreToCome); });
  // Answered requests have had their completion; one dropped unsent gets it now.
  TKSDKRequestPipeline::requestLeftBuffer(*element);
}

}  // namespace trakelle
