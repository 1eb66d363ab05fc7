#pragma once

#include <cstdint>

#include "platform/data/Value.h"

namespace trakelle {

// What the exception upload reads of the remote configuration's exception-manager feature.
// The remote configuration implements it; the exception client knows nothing else of it.
class TKSDKExceptionUploadSwitch {
 public:
  virtual ~TKSDKExceptionUploadSwitch() = default;
  // Still in force, for some days, and meant for this client version.
  virtual bool isValid() const = 0;
  virtual std::int64_t minimumExceptionThreshold() const = 0;
  virtual std::int64_t daysToExpire() const = 0;
  // The feature's settings as the upload reports them ("exc_config").
  virtual Value::Dictionary dictionary() const = 0;
};

// Where the moment the feature stops holding is kept (seconds since 1970; 0 until the
// feature is first applied), so that it outlives the process.
class TKSDKExceptionUploadExpiry {
 public:
  virtual ~TKSDKExceptionUploadExpiry() = default;
  virtual double daysToExpireInterval() const = 0;
  virtual void setDaysToExpireInterval(double seconds) = 0;
  virtual void resetDaysToExpireInterval() = 0;
};

}  // namespace trakelle
