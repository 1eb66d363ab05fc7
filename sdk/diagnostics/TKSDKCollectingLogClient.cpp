/*
 * Gathers the hub's messages into a byte-bounded list that derived clients can upload. Messages,
 * purges and changes of the developer key are meant to reach that list on the client's queue, so
 * it has no lock. The data source is kept apart from that queue and has a mutex of its own.
 */
#include "diagnostics/TKSDKCollectingLogClient.h"

#include "platform/app/Bundle.h"
#include "platform/base/Assert.h"
#include "platform/base/Platform.h"

namespace trakelle {

TKSDKCollectingLogClient::TKSDKCollectingLogClient(std::string name, std::uint64_t byteBudget)
    : TKSDKLogBaseClient(std::move(name), kUndecided), logs_(byteBudget) {}

void TKSDKCollectingLogClient::logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) {
  TKSDK_ASSERT(isOnInternalLoggerQueue(), "logMessage should only be executed on internal queue");
  // The starting option of 2 is not zero, so lines are kept before any decision; only 0 turns
  // collecting off.
  if (!message || loggerOptionOnQueue() == 0) return;
  logs_.add(*message);
}

void TKSDKCollectingLogClient::purgeLogs() {
  TKSDK_ASSERT(isOnInternalLoggerQueue(), "purgeLogs should only be executed on internal queue");
  logs_.purge();
}

void TKSDKCollectingLogClient::setExceptionalString(std::string devKey) {
  setOnClientQueue([this, devKey = std::move(devKey)] { logs_.setExceptionalString(devKey); });
}

void TKSDKCollectingLogClient::setDataSource(std::shared_ptr<TKSDKLogUploadDataSource> dataSource) {
  std::lock_guard lock(mutex_);
  dataSource_ = std::move(dataSource);
}

std::shared_ptr<TKSDKLogUploadDataSource> TKSDKCollectingLogClient::dataSource() const {
  // The caller gets its own shared pointer, which stays valid if setDataSource swaps the source
  // afterwards.
  std::lock_guard lock(mutex_);
  return dataSource_;
}

std::optional<std::string> TKSDKCollectingLogClient::bundleVersion() {
  const auto bundle = Platform::mainBundle();
  if (!bundle) return std::nullopt;
  const auto version = bundle->objectForInfoDictionaryKey("CFBundleVersion");
  return version ? version->asString() : std::nullopt;
}

}  // namespace trakelle
