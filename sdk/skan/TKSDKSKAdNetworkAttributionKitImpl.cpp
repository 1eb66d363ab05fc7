#include "skan/TKSDKSKAdNetworkAttributionKitImpl.h"

#include <type_traits>

#include "diagnostics/TKSDKLog.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"
#include "platform/device/AdAttributionKit.h"
#include "platform/device/Device.h"
#include "platform/dispatch/DispatchQueue.h"
#include "skan/TKSDKReengagement.h"
#include "skan/TKSDKSKANUtils.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "skan/TKSDKSKAdNetworkS2SMessage.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {

constexpr OperatingSystemVersion kAttributionKitSystem{17, 4, 0};
constexpr OperatingSystemVersion kConversionTagSystem{18, 4, 0};

// The framework's answers to a tagged update that say the tag itself is of no use (unknown,
// expired or not one at all): every later tagged value would be refused the same way.
bool refusesTheTag(std::int64_t code) {
  return code == AdAttributionKit::kPostbackNotFound || code == AdAttributionKit::kInvalidConversionTag ||
         code == AdAttributionKit::kConversionTagNotSupported;
}

template <typename Error>
struct Answer {
  bool asked = false;
  bool answered = false;
  std::optional<Error> error;
  bool took() const { return asked && answered && !error; }
  bool missing() const { return asked && !answered; }
};

}  // namespace

// One hand-over to the frameworks. Each completion is brought to the work queue and
// recorded there; the step's single report is built once every call asked has answered, or
// when the answer time-out runs out, whichever comes first, and later answers are ignored.
// The step is touched on that queue only.
struct TKSDKSKAdNetworkAttributionKitImpl::Step {
  std::weak_ptr<TKSDKStorageProtocol> storage;
  std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate;
  std::int64_t fine = 0;
  std::string coarse;
  bool lockWindow = false;
  std::int64_t postbackSequenceIndex = 0;
  double nextWindowTime = 0;
  double requestTimestamp = 0;
  std::string requestUUID;
  std::optional<std::string> conversionTag;
  Answer<SKAdNetwork::Error> skan;
  Answer<AdAttributionKit::Error> plain;
  Answer<AdAttributionKit::Error> tagged;
  bool reported = false;

  bool complete() const { return !skan.missing() && !plain.missing() && !tagged.missing(); }
  // The framework's refusal the report names: the plain update's, else the tagged one's.
  const std::optional<AdAttributionKit::Error>& kitError() const { return plain.error ? plain.error : tagged.error; }
};

namespace {

// A later opening may have brought another tag meanwhile: only the refused one goes.
template <typename Step>
void dropTag(const Step& step, std::int64_t code) {
  auto store = step.storage.lock();
  if (!store || store->stringForKey(TKSDKReengagement::kTagKey) != step.conversionTag) return;
  TKSDKReengagement::forget(*store);
  tklog("[SKAd] AdAttributionKit refused the re-engagement tag (%zd): later values go untagged\n", code);
}

}  // namespace

TKSDKSKAdNetworkAttributionKitImpl::TKSDKSKAdNetworkAttributionKitImpl(std::weak_ptr<TKSDKStorageProtocol> storage,
                                                                       std::shared_ptr<DispatchQueue> queue,
                                                                       std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate)
    : TKSDKSKAdNetworkBaseImpl(std::move(storage), std::move(queue)),
      _delegate(std::move(delegate)),
      settings_(TKSDKReengagementSettings::fromBundle(Platform::mainBundle().get())) {}

std::int64_t TKSDKSKAdNetworkAttributionKitImpl::registerSKAdWithConversionValue(std::int64_t value) {
  // As on SKAdNetwork 4: registering again keeps the coarse value the service set.
  std::string coarse(SKAdNetwork::kCoarseConversionValueLow);
  if (auto storage = storage_.lock()) {
    const auto stored = storage->stringForKey(TKSDKStorageKey::SKAdCoarseConversionValue);
    if (stored &&
        (*stored == SKAdNetwork::kCoarseConversionValueMedium || *stored == SKAdNetwork::kCoarseConversionValueHigh)) {
      coarse = *stored;
    }
  }
  return updateBoth(value, coarse, false, 0, 0, 0, TKSDKSKANUtils::newUUIDString(), true);
}

std::int64_t TKSDKSKAdNetworkAttributionKitImpl::updateConversionValueWith(std::int64_t value,
                                                                           double requestTimestamp) {
  return updateBoth(value, std::string(SKAdNetwork::kCoarseConversionValueLow), false, 0, 0, requestTimestamp,
                    TKSDKSKANUtils::newUUIDString(), installWindowOpen_);
}

std::int64_t TKSDKSKAdNetworkAttributionKitImpl::updatePostbackConversionValueWithMessage(
    const TKSDKSKAdNetworkS2SMessage& message, double requestTimestamp, const std::string& requestUUID) {
  return updateBoth(message.conversionValue(), message.getCoarseValueRepresentation(), message.lockWindow(),
                    message.postbackSequenceIndex(), message.nextWindowTime(), requestTimestamp, requestUUID,
                    installWindowOpen_);
}

std::optional<std::string> TKSDKSKAdNetworkAttributionKitImpl::openReengagementTag() {
  if (!systemAtLeast(kConversionTagSystem)) return std::nullopt;
  if (!Platform::adAttributionKit()->supports(AdAttributionKit::kUpdateWithTagCall)) return std::nullopt;
  auto storage = storage_.lock();
  return storage ? TKSDKReengagement::liveTag(*storage, settings_) : std::nullopt;
}

bool TKSDKSKAdNetworkAttributionKitImpl::hasOpenReengagementWindow() { return openReengagementTag().has_value(); }

std::int64_t TKSDKSKAdNetworkAttributionKitImpl::updateBoth(std::int64_t fine, const std::optional<std::string>& coarse,
                                                            bool lockWindow, std::int64_t postbackSequenceIndex,
                                                            double nextWindowTime, double requestTimestamp,
                                                            const std::string& requestUUID, bool installWindowOpen) {
  if (!systemAtLeast(kAttributionKitSystem)) return TKSDKSKAdNetworkResult::SystemTooOld;
  const auto kit = Platform::adAttributionKit();
  auto storage = storage_.lock();
  const std::optional<std::string> tag = openReengagementTag();

  // The install's conversion gets the value only while its own window is open.
  const bool skan = installWindowOpen && classResponds(upcvWithCoarseValue);
  if (installWindowOpen && !skan) tklog("[SKAd] Class doesn't respond to `%@` selector\n", upcvWithCoarseValue);
  const bool plain = installWindowOpen && kit->supports(AdAttributionKit::kUpdateCall);
  if (installWindowOpen && !plain) tklog("[SKAd] AdAttributionKit cannot take conversion values on this system\n");
  if (!skan && !plain && !tag) return TKSDKSKAdNetworkResult::SelectorMissing;

  auto step = std::make_shared<Step>();
  step->storage = storage_;
  step->delegate = _delegate;
  step->fine = fine;
  step->coarse = coarse.value_or(std::string(SKAdNetwork::kCoarseConversionValueLow));
  step->lockWindow = lockWindow;
  step->postbackSequenceIndex = postbackSequenceIndex;
  step->nextWindowTime = nextWindowTime;
  step->requestTimestamp = requestTimestamp;
  step->requestUUID = requestUUID;
  step->conversionTag = tag;
  step->skan.asked = skan;
  step->plain.asked = plain;
  step->tagged.asked = tag.has_value();

  const auto queue = queue_;
  // Brings an answer to the work queue; one that comes after the step was reported, or a
  // second one for the same call, changes nothing.
  const auto answer = [queue, step](auto member, bool tagCall) {
    return [queue, step, member, tagCall](auto error) {
      queue->async([step, member, tagCall, error = std::move(error)] {
        (void)tagCall;  // only AdAttributionKit's answers read it
        auto& part = (*step).*member;
        if (step->reported || part.answered) return;
        part.answered = true;
        part.error = error;
        if constexpr (std::is_same_v<std::decay_t<decltype(part)>, Answer<AdAttributionKit::Error>>) {
          if (tagCall && part.error && refusesTheTag(part.error->code)) dropTag(*step, part.error->code);
        }
        if (step->complete()) finish(*step);
      });
    };
  };
  if (skan) {
    SKAdNetworkClass()->updatePostbackConversionValue(fine, step->coarse, lockWindow, answer(&Step::skan, false));
  }
  if (plain) kit->updateConversionValue(fine, step->coarse, lockWindow, answer(&Step::plain, false));
  if (tag) {
    kit->updateConversionValue(AdAttributionKit::PostbackUpdate{fine, lockWindow, step->coarse, tag},
                               answer(&Step::tagged, true));
  }
  queue_->asyncAfter(kAnswerTimeout, [weak = std::weak_ptr<Step>(step)] {
    if (auto late = weak.lock(); late && !late->reported) finish(*late);
  });
  storeConversionValue(fine);
  if (storage) storage->setString(step->coarse, TKSDKStorageKey::SKAdCoarseConversionValue);
  return fine;
}

void TKSDKSKAdNetworkAttributionKitImpl::finish(Step& step) {
  step.reported = true;
  const bool skanTook = step.skan.took();
  const bool kitTook = step.plain.took() || step.tagged.took();
  const auto& kitError = step.kitError();
  std::optional<TKSDKError> error;
  if (step.skan.error) {
    error = errorFrom(*step.skan.error);
  } else if (!skanTook && !kitTook && kitError) {
    // SKAdNetwork was not asked or did not answer, and the second framework refused: that
    // refusal is the step's error.
    error = TKSDKError::errorWithDomain(AdAttributionKit::kErrorDomain, kitError->code, std::nullopt,
                                        kitError->localizedDescription, nullptr);
  }
  if (error) {
    const std::string description = error->localizedDescription().value_or("");
    if (auto store = step.storage.lock()) store->setPreviousSKError(description);
    tklog("[SKAd] Error updating conversion value: %@\n", description);
  }
  if (kitError) tklog("[SKAd] AdAttributionKit refused conversion value: %@\n", kitError->localizedDescription);
  Value::Array silent;
  if (step.skan.missing()) silent.emplace_back(std::string(kSKAdNetworkName));
  if (step.plain.missing() || step.tagged.missing()) silent.emplace_back(std::string(kAttributionKitName));
  if (!silent.empty()) tklog("[SKAd] No answer in %.0f s from %@\n", kAnswerTimeout, Value(silent));

  // A plain value the service asked for that every framework refused fails as on the older
  // systems, with AdAttributionKit's refusal beside SKAdNetwork's; when one of them took it,
  // or one did not answer, the report says so.
  if (!skanTook && !kitTook && silent.empty() && error && step.postbackSequenceIndex == 0 && step.nextWindowTime == 0 &&
      step.requestTimestamp != 0) {
    if (step.skan.error && kitError) {
      const auto kitRefusal = std::make_shared<const TKSDKError>(TKSDKError::errorWithDomain(
          AdAttributionKit::kErrorDomain, kitError->code, std::nullopt, kitError->localizedDescription, nullptr));
      error = TKSDKError::errorWithDomain(error->domain(), error->code(), std::nullopt, error->localizedDescription(),
                                          kitRefusal);
    }
    if (auto owner = step.delegate.lock()) {
      owner->didFailToUpdateConversionValue(step.fine, step.requestTimestamp, *error);
    }
    return;
  }
  Value::Array frameworks;
  if (skanTook) frameworks.emplace_back(std::string(kSKAdNetworkName));
  if (kitTook) frameworks.emplace_back(std::string(kAttributionKitName));
  const bool isDefault = step.requestTimestamp == 0;
  Value::Dictionary report{
      {"gcv_req_device_ts", step.requestTimestamp},
      {"gcv_fine_value", step.fine},
      {"gcv_coarse_value", step.coarse},
      {"gcv_postback_sequence", step.postbackSequenceIndex},
      {"gcv_lock_window", step.lockWindow},
      {"gcv_next_w_time", step.nextWindowTime},
      {"ucv_device_ts", TKSDKSKANUtils::nowMilliseconds()},
      {"ucv_fine_value", step.fine},
      {"ucv_coarse_value", step.coarse},
      {"ucv_lock_window", step.lockWindow},
      {"is_default_fine", isDefault},
      {"is_default_coarse", isDefault},
      {"ucv_frameworks", Value(std::move(frameworks))},
  };
  if (!silent.empty()) report["ucv_no_answer"] = Value(std::move(silent));
  if (step.conversionTag) report["aak_conversion_tag"] = *step.conversionTag;
  if (kitError) {
    report["aak_error_code"] = kitError->code;
    report["aak_error"] = kitError->localizedDescription;
  }
  if (auto owner = step.delegate.lock()) {
    owner->didUpdatePostbackConversionValueWithReport(report, step.requestUUID, step.requestTimestamp, error);
  }
}

}  // namespace trakelle
