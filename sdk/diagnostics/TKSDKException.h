#pragma once

#include <cstdint>
#include <string>

#include "diagnostics/TKSDKLogMessage.h"

namespace trakelle {

// An internal failure travelling through the log hub to the exception client: the
// message is the description, the flag is always the exception bit, so the console
// never prints it.
class TKSDKException : public TKSDKLogMessage {
 public:
  TKSDKException(std::string label, std::string errorDescription);

  const std::string& exceptionLabel() const { return label_; }
  const std::string& exceptionDescription() const { return message(); }
  std::int64_t exceptionCounter() const { return counter_; }
  std::int64_t incrementExceptionCounter() { return ++counter_; }

  std::shared_ptr<TKSDKLogMessage> copy() const override;

 private:
  std::string label_;
  std::int64_t counter_ = 1;
};

}  // namespace trakelle
