#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/data/Value.h"
#include "remoteconfig/TKSDKRCMetadata.h"
#include "remoteconfig/TKSDKRemoteConfigDelegate.h"

namespace trakelle {

class DispatchQueue;
class TKSDKRCConfiguration;
class TKSDKRCFetch;
class TKSDKRCSettings;
class TKSDKRCUserDefaultsStorage;
struct TKSDKRCFetchResult;

// Keeps the current remote configuration: fetches a new one when it is due, accepts it
// only with a valid signature, stores it, and falls back to the stored one.
class TKSDKRemoteControl : public std::enable_shared_from_this<TKSDKRemoteControl> {
 public:
  TKSDKRemoteControl(std::shared_ptr<TKSDKRCSettings> settings, std::shared_ptr<TKSDKRCUserDefaultsStorage> storage,
                     std::shared_ptr<TKSDKRCFetch> fetch, std::shared_ptr<DispatchQueue> outputQueue,
                     std::weak_ptr<TKSDKRemoteConfigDelegate> delegate);

  // The completion runs exactly once, on the output queue, after the outcome was applied.
  void updateConfig(std::function<void()> completion);

  std::shared_ptr<TKSDKRCConfiguration> currentConfig() const;
  // Seconds since 1970 after which a fetch is due; nothing before the first fetch.
  std::optional<double> nextFetchTime() const;
  bool remoteDebugShouldReportFor(std::int64_t launchCount) const;
  // The report of the last update, until reset.
  std::optional<Value::Dictionary> lastUpdateMetadata() const;
  void resetLastUpdateMetadata();

  std::weak_ptr<TKSDKRemoteConfigDelegate> delegate() const;
  void setDelegate(std::weak_ptr<TKSDKRemoteConfigDelegate> delegate);
  // Posts the call to the delegate on the output queue.
  void didUpdateRemoteControlWithConfiguration(const std::shared_ptr<TKSDKRCConfiguration>& configuration,
                                               std::int64_t source);

  // Applies the outcome of one fetch, as updateConfig does on the output queue: the one
  // place a fetched document is judged, stored and taken. True when a fetch is due at
  // once (the stored document may not be taken).
  bool handle(TKSDKRCFetchResult result);

 private:
  void handleResponse(TKSDKRCFetchResult& result);
  // False when nothing stored may be taken.
  bool loadStoredConfiguration();
  void setCurrent(std::shared_ptr<TKSDKRCConfiguration> configuration);

  const std::shared_ptr<TKSDKRCSettings> settings_;
  const std::shared_ptr<TKSDKRCUserDefaultsStorage> storage_;
  const std::shared_ptr<TKSDKRCFetch> fetch_;
  const std::shared_ptr<DispatchQueue> outputQueue_;

  // Written on the output queue, read from any (the remote debugger asks from its own).
  mutable std::mutex mutex_;
  std::weak_ptr<TKSDKRemoteConfigDelegate> delegate_;
  std::shared_ptr<TKSDKRCConfiguration> configuration_;
  std::optional<TKSDKRCMetadata> lastUpdateMetadata_;
};

}  // namespace trakelle
