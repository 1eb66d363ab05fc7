#include "facade/TKSDKPipelineBufferDelegate.h"

#include <algorithm>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "facade/TKSDKCacheReplay.h"
#include "facade/TKSDKEventParameters.h"
#include "facade/TKSDKFacadeState.h"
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
                                                         std::shared_ptr<TKSDKCacheReplay> replay)
    : state_(std::move(state)), replay_(std::move(replay)) {}

void TKSDKPipelineBufferDelegate::holdBackUntilReady() {
  // A launch may already have arrived while the event ran, and no addition would follow
  // it: the rollback sorts again itself.
  state_->networkBuffer->setAutoFlush(false);
  resortAfterRollback_.store(true);
}

void TKSDKPipelineBufferDelegate::sortElements(Elements& elements) {
  std::stable_sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) {
    return TKSDKBuffer::defaultRank(*a) > TKSDKBuffer::defaultRank(*b);
  });
}

void TKSDKPipelineBufferDelegate::willReorderBuffer(TKSDKBuffer& buffer, Elements& elements) {
  sortElements(elements);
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

void TKSDKPipelineBufferDelegate::didFlushWithStatusCodes(std::vector<std::int64_t> statusCodes, std::function<void()> commit,
                                                   std::function<void()> rollback) {
  if (statusCodes.empty() || statusCodes.back() != kStatusRetry) {
    commit();
    return;
  }
  rollback();
  if (!resortAfterRollback_.exchange(false)) return;
  // Runs on the buffer queue after the rollback has put the event back at the head.
  const auto buffer = state_->networkBuffer;
  buffer->bufferQueue()->async([weakSelf = weak_from_this(), buffer] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto& pending = buffer->currentElements();
    sortElements(pending);
    if (pending.empty() || !self->isReadyToSend(*pending.front())) return;
    buffer->setAutoFlush(true);
    buffer->flushIfNeeded();
  });
}

bool TKSDKPipelineBufferDelegate::isReadyToSend(const TKSDKOperation& operation) const {
  const auto& record = operation.userObject();
  return !record || !has(record->options(), TKSDKEventOptionInAppEvent) ||
         state_->storage->boolForKey(TKSDKStorageKey::ReadyToSendEvents);
}

void TKSDKPipelineBufferDelegate::didRemoveElement(const std::shared_ptr<TKSDKOperation>& element, TKSDKBuffer& buffer) {
  (void)buffer;
  const auto& record = element->userObject();
  if (!record || has(record->options(), TKSDKEventMaskInternal)) return;
  replay_->requestLeft(*record);
}

}  // namespace trakelle
