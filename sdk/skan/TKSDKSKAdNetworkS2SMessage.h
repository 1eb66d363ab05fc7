#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/data/Value.h"

namespace trakelle {

// One answer of the conversion-value service, read leniently: an entry of another type
// reads as its default, as the service's own clients have always read it. Whether the
// values are usable is a separate question (problem()).
class TKSDKSKAdNetworkS2SMessage {
 public:
  static constexpr std::int32_t kMaxFineValue = 63;

  explicit TKSDKSKAdNetworkS2SMessage(const std::optional<Value>& values);

  bool lockWindow() const { return lockWindow_; }
  std::int32_t conversionValue() const { return conversionValue_; }
  std::int32_t postbackSequenceIndex() const { return postbackSequenceIndex_; }
  const std::optional<std::string>& coarseValue() const { return coarseValue_; }
  const std::optional<std::string>& message() const { return message_; }
  double nextWindowTime() const { return nextWindowTime_; }

  // 1 for SKAdNetwork 4 messages (a later window or a window time), else 0.
  std::int32_t configMode() const;
  bool shouldStopS2STimer() const;
  std::string stringifiedRepresentation() const;
  // The platform's coarse constant to send; nothing for a later window without one.
  std::optional<std::string> getCoarseValueRepresentation() const;

  // Why the message must not reach the platform: a "value" that is not a whole number in
  // the fine range, or a "coarse_value" that is none of the platform's three. Nothing when
  // it may.
  const std::optional<std::string>& problem() const { return problem_; }
  // The value the service asked for, as far as it reads as a number (for the report).
  std::int64_t requestedValue() const { return requestedValue_; }

  // The same message with another fine value: what the platform is actually handed.
  TKSDKSKAdNetworkS2SMessage withConversionValue(std::int32_t value) const;

 private:
  bool lockWindow_ = false;
  std::int32_t conversionValue_ = 0;
  std::int32_t postbackSequenceIndex_ = 0;
  std::optional<std::string> coarseValue_;
  std::optional<std::string> message_;
  double nextWindowTime_ = 0;
  std::optional<std::string> problem_;
  std::int64_t requestedValue_ = 0;
};

}  // namespace trakelle
