#include "diagnostics/TKSDKException.h"

namespace trakelle {

TKSDKException::TKSDKException(std::string label, std::string errorDescription)
    : TKSDKLogMessage(std::move(errorDescription), TKSDKLogFlag::Exception), label_(std::move(label)) {}

std::shared_ptr<TKSDKLogMessage> TKSDKException::copy() const {
  auto copied = std::make_shared<TKSDKException>(label_, exceptionDescription());
  copied->counter_ = counter_;
  return copied;
}

}  // namespace trakelle
