#include "remoteconfig/TKSDKRCSettings.h"

#include <cmath>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/time/Clock.h"
#include "remoteconfig/TKSDKRCUserDefaultsStorage.h"
#include "remoteconfig/TKSDKRCValueReading.h"
#include "request/TKSDKServiceContract.h"

namespace trakelle {

namespace {

bool isHexKey(const std::string& key) {
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

TKSDKRCSettings::TKSDKRCSettings(std::string appleAppId, std::optional<std::string> bundleIdentifier,
                                 std::string devKey, const std::optional<Value>& properties,
                                 std::shared_ptr<TKSDKRCUserDefaultsStorage> storage)
    : devKey_(std::move(devKey)),
      appleAppId_(std::move(appleAppId)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      storage_(std::move(storage)),
      defaultValidationKey_(contract::defaultConfigurationValidationKey().value()) {
  const Value* dictionary = properties && properties->isDictionary() ? &*properties : nullptr;
  if (dictionary != nullptr) {
    if (const Value* sandbox = dictionary->find("Sandbox")) isSandbox_ = sandbox->asBool().value_or(false);
    // Zero, negative or not a number: the default, so a fetch can never wait for ever.
    if (const auto timeout = rcvalue::number(dictionary->find("ConnectionTimeout"));
        timeout && std::isfinite(*timeout) && *timeout > 0) {
      fetchTimeout_ = *timeout;
    }
    if (const auto interval = rcvalue::number(dictionary->find("MinimumFetchInterval"));
        interval && std::isfinite(*interval)) {
      infoPlistMinimumFetchInterval_ = *interval;
    }
    if (const auto key = rcvalue::text(dictionary->find("ValidationKey"))) {
      if (isHexKey(*key)) {
        defaultValidationKey_ = *key;
      } else {
        tklog("[CFG] ValidationKey must be 64 hexadecimal digits; the built-in one is used");
      }
    }
    if (dictionary->size() > 0) {
      // The validation key is the app's secret: the log shows that it is set, never what it is.
      Value shown = *dictionary;
      if (Value* key = shown.find("ValidationKey")) *key = Value("*****");
      tklog("[CFG] Info.plist: %@\n", shown);
    }
  }
  tklog("[CFG] isSandbox: %s\n", isSandbox_ ? "true" : "false");
}

double TKSDKRCSettings::minimumFetchInterval() const {
  if (infoPlistMinimumFetchInterval_ != 0) return infoPlistMinimumFetchInterval_;
  const double stored = storage_ ? storage_->minimumFetchInterval() : 0;
  return stored == 0 ? kDefaultMinimumFetchInterval : stored;
}

void TKSDKRCSettings::setMinimumFetchInterval(double seconds) {
  if (storage_) storage_->setMinimumFetchInterval(seconds < 0 ? kDefaultMinimumFetchInterval : seconds);
}

double TKSDKRCSettings::lastFetchTimeInterval() const { return storage_ ? storage_->lastFetchTimeInterval() : 0; }

void TKSDKRCSettings::setLastFetchTimeInterval(double seconds) {
  if (storage_) storage_->setLastFetchTimeInterval(seconds);
}

bool TKSDKRCSettings::hasMinimumFetchIntervalElapsed() const {
  const double last = lastFetchTimeInterval();
  if (last == 0) return true;
  const double now = Platform::clock()->now();
  // A fetch time ahead of the clock (the clock was set back, or the store is damaged)
  // would otherwise hold every later fetch off until that moment.
  if (last > now) return true;
  return minimumFetchInterval() < now - last;
}

}  // namespace trakelle
