#include "diagnostics/TKSDKLogMessage.h"

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Platform.h"

namespace trakelle {

TKSDKLogMessage::TKSDKLogMessage(std::string message, std::uint64_t flag)
    : flag_(flag),
      message_(std::move(message)),
      date_(Platform::clock()->now()),
      queueLabel_(DispatchQueue::currentLabel()) {}

std::shared_ptr<TKSDKLogMessage> TKSDKLogMessage::copy() const {
  return std::make_shared<TKSDKLogMessage>(message_, flag_);
}

}  // namespace trakelle
