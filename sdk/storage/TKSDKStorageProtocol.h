#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/Value.h"
#include "storage/TKSDKManualConsent.h"

namespace trakelle {

// The key-value store behind every counter, flag, date and cached answer the client
// remembers across launches. Implementations supply the plain reads and writes (the
// first group below); the named accessors and counters are built on them here, so every
// store behaves alike. Reads convert as the platform store does: a number read as text
// gives its decimal text; absent numbers and booleans read 0/false; absent text,
// dictionaries and objects read as nothing. Writing nothing removes the key.
//
// Thread-safe as far as the platform store is; a counter increment is a read and a
// separate write, so each counter expects one writer at a time.
class TKSDKStorageProtocol {
 public:
  virtual ~TKSDKStorageProtocol() = default;

  // --- plain reads and writes ---
  virtual std::optional<std::string> stringForKey(std::string_view key) = 0;
  virtual double doubleForKey(std::string_view key) = 0;
  virtual std::int64_t integerForKey(std::string_view key) = 0;
  virtual std::optional<Value::Dictionary> dictionaryForKey(std::string_view key) = 0;
  virtual bool boolForKey(std::string_view key) = 0;
  virtual std::optional<Value> objectForKey(std::string_view key) = 0;

  virtual void setString(std::optional<std::string> value, std::string_view key) = 0;
  virtual void setDouble(double value, std::string_view key) = 0;
  virtual void setInteger(std::int64_t value, std::string_view key) = 0;
  virtual void setDictionary(std::optional<Value::Dictionary> value, std::string_view key) = 0;
  virtual void setBool(bool value, std::string_view key) = 0;
  virtual void setObject(std::optional<Value> value, std::string_view key) = 0;
  virtual void removeKey(std::string_view key) = 0;

  // The platform store persists on its own; callers still call this after groups of
  // writes, and it does nothing.
  virtual void save() {}
  // Writes what is pending to disk now: true once it is kept there, false when it could not
  // be written (a full or read-only disk), for the few values worth another place then.
  virtual bool synchronize() { return true; }

  virtual std::string description() const = 0;

  // False while the store's file exists but could not be read: its missing keys then say
  // nothing about earlier runs, so nothing may be decided from them (a first launch, a
  // reinstall).
  virtual bool isReadable() const { return true; }

  // --- keyed archives ---
  // Archives the object (archiving errors are ignored: nothing is written).
  virtual void archive(const Value& object, std::string_view key);
  // A dictionary stored as such, or an archive decoding to a dictionary of strings,
  // numbers and nulls; nothing otherwise.
  virtual std::optional<Value::Dictionary> unarchiveForKey(std::string_view key);

  // --- named values ---
  virtual void setLastSessionDuration(double seconds);
  virtual double lastSessionDuration();
  virtual void setPreviousResponseStatusCode(std::int64_t statusCode);
  virtual std::int64_t previousResponseStatusCode();
  virtual void setSKConversionValue(std::int64_t value);
  virtual std::int64_t skConversionValue();
  virtual void setPreviousSKError(std::optional<std::string> error);
  virtual std::optional<std::string> previousSKError();
  virtual void setConsentData(std::optional<TKSDKManualConsent> consent);
  virtual std::optional<TKSDKManualConsent> manualConsentData();
  virtual void setPreviousS2SMessage(std::optional<std::string> message);
  virtual std::optional<std::string> previousS2SMessage();
  virtual void setSKRules(std::optional<Value::Dictionary> rules);
  virtual std::optional<Value::Dictionary> skRules();
  // True exactly while no first-launch date is stored.
  virtual bool shouldResolveDDL();
  virtual std::optional<std::string> TrakelleFirstLaunchTimestamp();
  virtual void setTrakelleFirstLaunchTimestamp(std::optional<std::string> timestamp);
  virtual std::optional<std::string> SKPreviousUpdateConversionValueStatus();
  virtual void setSKPreviousUpdateConversionValueStatus(std::optional<std::string> status);
  virtual std::optional<std::string> SKS2SPreviousResponseTime();
  virtual void setSKS2SPreviousResponseTime(std::optional<std::string> time);
  virtual std::optional<std::string> SKS2SPreviousUpdateTime();
  virtual void setSKS2SPreviousUpdateTime(std::optional<std::string> time);
  virtual bool ARSSentDecryptRequest();
  virtual void setARSSentDecryptRequest(bool sent);
  // Stored shifted by 255, so an absent key reads -255, which no real status equals.
  virtual std::int64_t previousTrackingAuthorizationStatus();
  virtual void setPreviousTrackingAuthorizationStatus(std::int64_t status);

  // --- counters: each increment returns the new value ---
  virtual std::int64_t launchCnt();
  virtual std::int64_t incrementLaunchCnt();
  virtual std::int64_t inAppCnt();
  virtual std::int64_t incrementInAppCnt();
  virtual std::int64_t adRevenueCnt();
  virtual std::int64_t incrementAdRevenueCnt();
  virtual std::int64_t adImpressionCnt();
  virtual std::int64_t incrementAdImpressionCnt();
  // Finished sessions plus the one running now.
  virtual std::int64_t sessionCnt();
  virtual std::int64_t incrementSessionCnt();

 protected:
  std::int64_t incrementCounter(std::string_view key);
};

}  // namespace trakelle
