#include "diagnostics/TKSDKLogBaseClient.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Assert.h"
#include "platform/dispatch/DispatchQueue.h"

namespace trakelle {

namespace {
// Every client queue carries this key (its value is the client), so the hub can tell
// when it is called back from inside a client.
const char kClientQueueKey = 0;

void requireOutsideLoggingQueues(const TKSDKLogBaseClient& client) {
  TKSDK_ASSERT(!client.isOnGlobalLoggingQueue(), "Architecture requirement failure");
  TKSDK_ASSERT(!client.isOnInternalLoggerQueue(), "MUST access ivar directly, NOT via self.* syntax");
}
}  // namespace

TKSDKLogBaseClient::TKSDKLogBaseClient(std::string name)
    : name_(std::move(name)), loggerQueue_(DispatchQueue::serial(name_)) {
  loggerQueue_->setSpecific(&kClientQueueKey, this);
}

TKSDKLogBaseClient::TKSDKLogBaseClient(std::string name, std::uint64_t initialOption)
    : TKSDKLogBaseClient(std::move(name)) {
  loggerOption_ = initialOption;
  requestedOption_ = initialOption;
}

TKSDKLogBaseClient::~TKSDKLogBaseClient() = default;

void TKSDKLogBaseClient::logMessage(const std::shared_ptr<const TKSDKLogMessage>&) {}

void TKSDKLogBaseClient::flush() {}

bool TKSDKLogBaseClient::isOnInternalLoggerQueue() const { return loggerQueue_->isCurrent(); }

bool TKSDKLogBaseClient::isOnGlobalLoggingQueue() const { return TKSDKLog::loggingQueue()->isCurrent(); }

bool TKSDKLogBaseClient::isOnAnyClientQueue() { return DispatchQueue::getSpecific(&kClientQueueKey) != nullptr; }

void TKSDKLogBaseClient::setOnClientQueue(std::function<void()> apply) {
  requireOutsideLoggingQueues(*this);
  // Holding the client keeps the change deliverable even if the caller drops it.
  auto self = shared_from_this();
  TKSDKLog::enqueueBehindMessages(
      [self, apply = std::move(apply)]() mutable { self->loggerQueue_->async(std::move(apply)); });
}

void TKSDKLogBaseClient::readOnClientQueue(const std::function<void()>& read) const {
  requireOutsideLoggingQueues(*this);
  TKSDKLog::loggingQueue()->sync([&] { loggerQueue_->sync(read); });
}

std::uint64_t TKSDKLogBaseClient::loggerOption() const {
  std::uint64_t option = 0;
  readOnClientQueue([&] { option = loggerOption_; });
  return option;
}

void TKSDKLogBaseClient::setLoggerOption(std::uint64_t option) {
  requireOutsideLoggingQueues(*this);
  // The service repeats its monitoring option in every answer. The value already on its
  // way (or in place) is that one, so queueing it again would change nothing but reopen
  // the hub's batch, wake the logging queue and have callers format lines nobody takes.
  std::lock_guard guard(requestedOptionMutex_);
  if (requestedOption_ == option) return;
  requestedOption_ = option;
  setOnClientQueue([this, option] { loggerOption_ = option; });
}

}  // namespace trakelle
