/*
 * Stamps each message while it is constructed, on the logging caller's thread, so date and queue
 * label tell where it was logged, not where a client handles it.
 */
#include "diagnostics/TKSDKLogMessage.h"

#include "platform/time/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/base/Platform.h"

namespace trakelle {

TKSDKLogMessage::TKSDKLogMessage(std::string message, std::uint64_t flag)
    : flag_(flag),
      message_(std::move(message)),
      date_(Platform::clock()->now()),
      queueLabel_(DispatchQueue::currentLabelOrThread()) {}

std::shared_ptr<TKSDKLogMessage> TKSDKLogMessage::copy() const {
  return std::make_shared<TKSDKLogMessage>(message_, flag_);
}

}  // namespace trakelle
