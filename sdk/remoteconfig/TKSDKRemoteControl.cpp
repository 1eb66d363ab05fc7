#include "remoteconfig/TKSDKRemoteControl.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/time/Clock.h"
#include "remoteconfig/TKSDKRCConfiguration.h"
#include "remoteconfig/TKSDKRCFetch.h"
#include "remoteconfig/TKSDKRCFetchResult.h"
#include "remoteconfig/TKSDKRCSettings.h"
#include "remoteconfig/TKSDKRCUserDefaultsStorage.h"
#include "remoteconfig/TKSDKRCValidator.h"

namespace trakelle {

namespace {

// The "x-tk-date" header: seconds since 1970 as text; anything else counts as missing.
double configurationDate(const std::optional<std::string>& header) {
  // 0 doubles as "no date"; TKSDKRemoteDebugFeatureConfig::instantiate yields nothing for it.
  if (!header || header->empty() || header->size() > 64) return 0;
  const char* begin = header->c_str();
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(begin, &end);
  // end == begin means no number was read, as for "abc". ERANGE catches magnitudes a double cannot
  // hold, such as "1e999", and isfinite the words "inf" and "nan", which strtod accepts.
  if (end == begin || errno == ERANGE || !std::isfinite(seconds)) return 0;
  return seconds;
}

}  // namespace

TKSDKRemoteControl::TKSDKRemoteControl(std::shared_ptr<TKSDKRCSettings> settings,
                                       std::shared_ptr<TKSDKRCUserDefaultsStorage> storage,
                                       std::shared_ptr<TKSDKRCFetch> fetch, std::shared_ptr<DispatchQueue> outputQueue,
                                       std::weak_ptr<TKSDKRemoteConfigDelegate> delegate)
    : settings_(std::move(settings)),
      storage_(std::move(storage)),
      fetch_(std::move(fetch)),
      outputQueue_(std::move(outputQueue)),
      delegate_(std::move(delegate)) {}

void TKSDKRemoteControl::updateConfig(std::function<void()> completion) {
  fetch_->fetchConfig([weakSelf = weak_from_this(), queue = outputQueue_,
                       completion = std::move(completion)](TKSDKRCFetchResult result) mutable {
    queue->async([weakSelf, result = std::move(result), completion = std::move(completion)]() mutable {
      if (auto self = weakSelf.lock(); self && self->handle(std::move(result))) {
        self->updateConfig(std::move(completion));  // the same caller waits for the fetch
        return;
      }
      if (completion) completion();
    });
  });
}

bool TKSDKRemoteControl::handle(TKSDKRCFetchResult result) {
  switch (result.status) {
    case TKSDKRCFetchResult::ResponseArrived: handleResponse(result); break;
    case TKSDKRCFetchResult::NoFetchNeeded:
      if (!currentConfig() && storage_->configurationData() && !loadStoredConfiguration()) {
        // What is stored cannot be taken: fetch now rather than wait out the interval.
        storage_->forgetLastFetchTime();
        return true;
      }
      break;
    default: {
      std::lock_guard lock(mutex_);
      lastUpdateMetadata_ = result.metadata;
      break;
    }
  }
  return false;
}

void TKSDKRemoteControl::handleResponse(TKSDKRCFetchResult& result) {
  std::optional<TKSDKError> parseError;
  auto configuration =
      std::make_shared<TKSDKRCConfiguration>(result.data, configurationDate(result.CDNConfigTTL), &parseError);
  std::string validation;
  const bool valid =
      TKSDKRCValidator::isConfigurationValid(*configuration, result.CDNSignature, result.CDNToken, settings_->devKey(),
                                             settings_->defaultValidationKey(), &validation);
  TKSDKRCMetadata metadata = result.metadata.value_or(TKSDKRCMetadata{});
  if (!valid) tklog("[CFG] Fetched config is not valid. Refuse to use it\n");
  if (parseError) metadata.errorDescription = parseError->description();

  if (valid && !parseError && !result.error && result.maxAge >= 0) {
    const auto archived = configuration->archived();
    if (archived) {
      settings_->setMinimumFetchInterval(result.maxAge);
      settings_->setLastFetchTimeInterval(Platform::clock()->now());
      const auto key = TKSDKRCValidator::keyFor(*configuration, settings_->devKey(), settings_->defaultValidationKey());
      storage_->setConfigurationData(*archived, TKSDKRCValidator::keyDigest(key));
      setCurrent(configuration);
      didUpdateRemoteControlWithConfiguration(configuration, TKSDKRemoteConfigDelegate::Server);
    } else {
      tklog("[CFG] Fetched config cannot be stored. Refuse to use it\n");
    }
  }
  metadata.configVersion = configuration->version();
  metadata.validationResult = validation;
  std::lock_guard lock(mutex_);
  lastUpdateMetadata_ = std::move(metadata);
}

bool TKSDKRemoteControl::loadStoredConfiguration() {
  const auto data = storage_->configurationData();
  if (!data) return false;
  auto configuration = TKSDKRCConfiguration::unarchived(*data);
  if (!configuration) {
    tklog("[CFG] The stored configuration cannot be read\n");
    return false;
  }
  // A document is only as good as the key that accepted it: once the setting names another,
  // the stored one (and what it switches on) must be earned again.
  const auto key = TKSDKRCValidator::keyFor(*configuration, settings_->devKey(), settings_->defaultValidationKey());
  if (storage_->configurationKeyDigest() != TKSDKRCValidator::keyDigest(key)) {
    tklog("[CFG] The stored configuration was accepted with another key. Refuse to use it\n");
    return false;
  }
  setCurrent(configuration);
  didUpdateRemoteControlWithConfiguration(configuration, TKSDKRemoteConfigDelegate::Cache);
  return true;
}

void TKSDKRemoteControl::setCurrent(std::shared_ptr<TKSDKRCConfiguration> configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(configuration);
}

std::shared_ptr<TKSDKRCConfiguration> TKSDKRemoteControl::currentConfig() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

std::optional<double> TKSDKRemoteControl::nextFetchTime() const {
  const double last = settings_->lastFetchTimeInterval();
  if (last == 0) return std::nullopt;
  return last + settings_->minimumFetchInterval();
}

bool TKSDKRemoteControl::remoteDebugShouldReportFor(std::int64_t launchCount) const {
  // The copied pointer keeps the configuration alive if it is replaced meanwhile, and lets it be
  // asked without the mutex.
  const auto configuration = currentConfig();
  return configuration && configuration->remoteDebugShouldReportFor(launchCount);
}

std::optional<Value::Dictionary> TKSDKRemoteControl::lastUpdateMetadata() const {
  std::lock_guard lock(mutex_);
  if (!lastUpdateMetadata_) return std::nullopt;
  return lastUpdateMetadata_->dictionary();
}

void TKSDKRemoteControl::resetLastUpdateMetadata() {
  std::lock_guard lock(mutex_);
  lastUpdateMetadata_.reset();
}

std::weak_ptr<TKSDKRemoteConfigDelegate> TKSDKRemoteControl::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void TKSDKRemoteControl::setDelegate(std::weak_ptr<TKSDKRemoteConfigDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void TKSDKRemoteControl::didUpdateRemoteControlWithConfiguration(
    const std::shared_ptr<TKSDKRCConfiguration>& configuration, std::int64_t source) {
  // The delegate is picked when the call is posted, so a later setDelegate does not redirect it.
  // One that is gone by the time the block runs is skipped.
  outputQueue_->async([weakDelegate = delegate(), configuration, source] {
    if (auto delegate = weakDelegate.lock()) delegate->didUpdateRemoteControlWithConfiguration(configuration, source);
  });
}

}  // namespace trakelle
