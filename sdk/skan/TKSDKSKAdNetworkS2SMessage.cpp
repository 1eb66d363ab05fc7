/*
 * Turns a loosely typed server answer into typed fields, and separately decides whether those
 * values may be used. The constructor does all the parsing and checking; the other methods only
 * derive something from the stored fields. A bad entry never stops the parsing: it reads as a
 * default, and for the fine and coarse values it also leaves a text in problem_, which a caller
 * has to check itself.
 */
#include "skan/TKSDKSKAdNetworkS2SMessage.h"

#include <cmath>
#include <limits>

#include "platform/base/Platform.h"
#include "platform/data/Format.h"
#include "platform/device/Device.h"
#include "platform/device/SKAdNetwork.h"

namespace trakelle {
namespace {

constexpr OperatingSystemVersion kCoarseValueSystem{16, 1, 1};

// A missing dictionary and a missing key both give null. The pointer is not owned and must not
// outlive the values.
const Value* entry(const std::optional<Value>& values, std::string_view key) {
  return values ? values->find(key) : nullptr;
}

std::optional<double> finiteNumber(const Value* value) {
  if (value == nullptr) return std::nullopt;
  const auto number = value->asDouble();
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// Truncated toward zero and held inside 32 bits, as the platform's intValue does.
std::int32_t intValue(const Value* value) {
  const auto number = finiteNumber(value);
  if (!number) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  // Clamped before the cast, because converting an out-of-range double to an integer is undefined
  // in C++. 3e9 becomes 2147483647 and -2.7 becomes -2.
  return static_cast<std::int32_t>(std::trunc(std::fmax(kMin, std::fmin(kMax, *number))));
}

bool isKnownCoarse(std::string_view text) {
  return text == SKAdNetwork::kCoarseConversionValueLow || text == SKAdNetwork::kCoarseConversionValueMedium ||
         text == SKAdNetwork::kCoarseConversionValueHigh;
}

// Null, "" and empty containers count as no coarse value; a number, even 0, does not, and is
// refused later as not being a string.
bool isEmptyEntry(const Value* value) {
  if (value == nullptr || value->isNull()) return true;
  if (value->isString() || value->isArray() || value->isDictionary()) return value->size() == 0;
  return false;
}

}  // namespace

TKSDKSKAdNetworkS2SMessage::TKSDKSKAdNetworkS2SMessage(const std::optional<Value>& values) {
  if (const Value* lock = entry(values, "lock")) lockWindow_ = lock->asBool().value_or(false);
  const Value* value = entry(values, "value");
  conversionValue_ = intValue(value);
  postbackSequenceIndex_ = intValue(entry(values, "postback_sequence_index"));
  if (const Value* coarse = entry(values, "coarse_value"); coarse && coarse->isString()) {
    coarseValue_ = *coarse->getIf<std::string>();
  }
  if (const Value* text = entry(values, "message"); text && text->isString()) message_ = *text->getIf<std::string>();
  nextWindowTime_ = finiteNumber(entry(values, "next_w_time")).value_or(0);

  // An absent "value" leaves the fine value at 0 and is no problem.
  if (value != nullptr) {
    const auto number = finiteNumber(value);
    // Held at 9.0e18 because the 64-bit limit is near 9.22e18, and a cast beyond it would be
    // undefined.
    requestedValue_ = number ? static_cast<std::int64_t>(std::fmax(-9.0e18, std::fmin(9.0e18, *number))) : 0;
    // 12.5 is stored as 12 above but still refused here, as are 64, -1 and text that gives no
    // number.
    if (!number || *number != std::trunc(*number) || *number < 0 || *number > kMaxFineValue) {
      problem_ = formatString("value %@ is not a conversion value from 0 to 63", value->description());
    }
  }
  // Runs only if the fine value passed, so the first problem found is the one kept.
  if (const Value* coarse = entry(values, "coarse_value"); !problem_ && !isEmptyEntry(coarse)) {
    if (!coarse->isString() || !isKnownCoarse(*coarse->getIf<std::string>())) {
      problem_ = formatString("coarse value %@ is not low, medium or high", coarse->description());
    }
  }
}

std::int32_t TKSDKSKAdNetworkS2SMessage::configMode() const {
  return postbackSequenceIndex_ > 0 || nextWindowTime_ > 0 ? 1 : 0;
}

bool TKSDKSKAdNetworkS2SMessage::shouldStopS2STimer() const {
  // Locking a window needs the coarse-value systems, so on older ones a lock does not stop the
  // timer.
  return lockWindow_ && Platform::device()->isOperatingSystemAtLeastVersion(kCoarseValueSystem);
}

std::string TKSDKSKAdNetworkS2SMessage::stringifiedRepresentation() const {
  // Fine 12, coarse "high", locked, index 1 and no window time give "12;high;1;1;0".
  return formatString("%d;%@;%d;%d;%.f", conversionValue_, coarseValue_ ? *coarseValue_ : std::string("(null)"),
                      lockWindow_ ? 1 : 0, postbackSequenceIndex_, nextWindowTime_);
}

std::optional<std::string> TKSDKSKAdNetworkS2SMessage::getCoarseValueRepresentation() const {
  if (!Platform::device()->isOperatingSystemAtLeastVersion(kCoarseValueSystem)) {
    return std::string(SKAdNetwork::kCoarseConversionValueLow);
  }
  const bool empty = !coarseValue_ || coarseValue_->empty();
  // With index 0 an empty coarse value goes on and becomes low; with index 1 or more it stays
  // absent.
  if (empty && postbackSequenceIndex_ > 0) return std::nullopt;
  const char* symbol = "SKAdNetworkCoarseConversionValueLow";
  if (coarseValue_ == "high") {
    symbol = "SKAdNetworkCoarseConversionValueHigh";
  } else if (coarseValue_ == "medium") {
    symbol = "SKAdNetworkCoarseConversionValueMedium";
  }
  return SKAdNetwork::coarseConversionValueSymbol(symbol);
}

TKSDKSKAdNetworkS2SMessage TKSDKSKAdNetworkS2SMessage::withConversionValue(std::int32_t value) const {
  TKSDKSKAdNetworkS2SMessage copy = *this;
  // Only the fine value changes; the copy keeps problem_ and requestedValue_ from the original
  // answer.
  copy.conversionValue_ = value;
  return copy;
}

}  // namespace trakelle
