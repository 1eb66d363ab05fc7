#include "remoteconfig/TKSDKRemoteDebugFeatureConfig.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <random>

#include "remoteconfig/TKSDKRCValueReading.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

// One more than the largest value drawn, 4294967294, so the highest quotient stays just below 1.
constexpr double kRandomRange = 4294967295.0;

std::mutex& randomMutex() {
  // Allocated and not freed, so a draw made while static objects are being destroyed still finds a
  // live mutex.
  static auto* mutex = new std::mutex();
  return *mutex;
}

TKSDKRemoteDebugFeatureConfig::RandomSource& randomSource() {
  static auto* source = new TKSDKRemoteDebugFeatureConfig::RandomSource();
  return *source;
}

double uniformDraw() {
  {
    // Held while a replaced source runs, so that source must not call setRandomSource: the mutex
    // is not recursive.
    std::lock_guard lock(randomMutex());
    if (randomSource()) return randomSource()();
  }
  // A 32-bit value below 2^32 - 1, scaled into [0, 1).
  static thread_local std::mt19937 engine{std::random_device{}()};
  // Both bounds are inclusive. The engine belongs to the thread, so this path needs no lock.
  std::uniform_int_distribution<std::uint32_t> distribution(0, 4294967294u);
  return static_cast<double>(distribution(engine)) / kRandomRange;
}

}  // namespace

// An empty function brings back the built-in generator.
void TKSDKRemoteDebugFeatureConfig::setRandomSource(RandomSource source) {
  std::lock_guard lock(randomMutex());
  randomSource() = std::move(source);
}

std::shared_ptr<TKSDKRemoteDebugFeatureConfig> TKSDKRemoteDebugFeatureConfig::instantiate(const Value& settings,
                                                                                          double cdnConfigDate) {
  // Without the configuration's date its lifetime cannot be judged.
  if (cdnConfigDate == 0) return nullptr;
  auto config = std::make_shared<TKSDKRemoteDebugFeatureConfig>();
  if (!config->updateConfig(settings, cdnConfigDate)) return nullptr;
  return config;
}

bool TKSDKRemoteDebugFeatureConfig::updateConfig(const Value& settings, double cdnConfigDate) {
  if (const auto* dictionary = settings.getIf<Value::Dictionary>()) configDict_ = *dictionary;
  if (const Value* tags = settings.find("tags"); tags != nullptr && tags->isArray())
    tags_ = *tags->getIf<Value::Array>();
  const auto counter = rcvalue::integer(settings.find("counter")).value_or(0);
  maxCount_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(counter, INT32_MIN, INT32_MAX));

  // Every check runs, so each keeps what it read even when an earlier one failed.
  bool valid = true;

  const auto ttl = rcvalue::number(settings.find("ttl"));
  ttlPresent_ = ttl.has_value();
  ttl_ = ttl.value_or(0);
  valid = isTTLValid(cdnConfigDate) && valid;

  const Value* ratioValue = settings.find("ratio");
  const auto ratio = ratioValue == nullptr ? std::optional<double>(1.0) : rcvalue::number(ratioValue);
  if (ratio) {
    ratio_ = *ratio;
    didBeatTreshold_ = didRatioBeatTresholdScore(ratio_);
  } else {
    didBeatTreshold_ = false;
  }
  valid = isRatioValid() && valid;

  sdkVersion_ = rcvalue::text(settings.find("sdk_ver"));
  valid = isSDKVersionValid() && valid;
  appVersion_ = rcvalue::text(settings.find("app_ver"));
  valid = isAppVersionValid() && valid;
  return valid;
}

bool TKSDKRemoteDebugFeatureConfig::isTTLValid(double cdnConfigDate) const {
  // ttl is a point in time on the same scale as the date, not a duration. With a date of
  // 1700000000, a ttl of 1700003600 fails and 1700003601 passes.
  return ttlPresent_ && ttl_ > cdnConfigDate && ttl_ - cdnConfigDate > kMinimumLifetime;
}

bool TKSDKRemoteDebugFeatureConfig::isSDKVersionValid() const {
  // Without a pattern, every SDK version passes.
  return !sdkVersion_ || TrakelleUtils::currentVersionMatchesPattern(*sdkVersion_, contract::kSDKVersion);
}

bool TKSDKRemoteDebugFeatureConfig::isAppVersionValid() const {
  if (!appVersion_) return true;
  const auto version = TrakelleUtils::getShortBundleVersion();
  // When a pattern is set but the app's version is unknown, the check fails.
  return version && TrakelleUtils::currentVersionMatchesPattern(*appVersion_, *version);
}

bool TKSDKRemoteDebugFeatureConfig::didRatioBeatTresholdScore(double ratio) {
  // A ratio of 1 or more needs no draw. Below that, 0.25 wins against a draw of 0.1 and loses
  // against 0.7, so about a quarter of devices take part.
  if (ratio >= 1) return true;
  // NaN never takes part.
  return ratio >= uniformDraw();
}

Value::Dictionary TKSDKRemoteDebugFeatureConfig::dictionary() const {
  // Uses the key names of the settings, "sdk_ver" and "app_ver", while archived() writes
  // "sdkVersion" and "appVersion"; unarchived reads only the latter.
  Value::Dictionary out{{"ttl", ttl_}, {"ratio", ratio_}, {"counter", static_cast<std::int64_t>(maxCount_)}};
  if (sdkVersion_) out["sdk_ver"] = *sdkVersion_;
  if (appVersion_) out["app_ver"] = *appVersion_;
  if (tags_) out["tags"] = *tags_;
  return out;
}

std::optional<Value::Data> TKSDKRemoteDebugFeatureConfig::archived() const {
  KeyedArchive::Object object{std::string(kArchiveClassName), {}};
  auto& fields = object.fields;
  encodeBase(fields);
  fields["configDict"] = configDict_;
  fields["ttl"] = ttl_;
  fields["ratio"] = ratio_;
  fields["counter"] = static_cast<std::int64_t>(maxCount_);
  fields["didBeatTreshold"] = didBeatTreshold_;
  if (sdkVersion_) fields["sdkVersion"] = *sdkVersion_;
  if (appVersion_) fields["appVersion"] = *appVersion_;
  if (tags_) fields["tags"] = *tags_;
  return KeyedArchive::archivedData(object);
}

std::shared_ptr<TKSDKRemoteDebugFeatureConfig> TKSDKRemoteDebugFeatureConfig::unarchived(const Value::Data& data) {
  const auto object = KeyedArchive::unarchivedObject(data, kArchiveClassName);
  if (!object) return nullptr;
  const auto& fields = object->fields;
  const auto field = [&](std::string_view key) -> const Value* {
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };
  auto config = std::make_shared<TKSDKRemoteDebugFeatureConfig>();
  config->decodeBase(fields);
  if (const Value* dict = field("configDict"); dict != nullptr && dict->isDictionary()) {
    config->configDict_ = *dict->getIf<Value::Dictionary>();
  }
  const auto ttl = rcvalue::number(field("ttl"));
  config->ttlPresent_ = ttl.has_value();
  config->ttl_ = ttl.value_or(0);
  config->ratio_ = rcvalue::number(field("ratio")).value_or(0);
  config->maxCount_ = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(rcvalue::integer(field("counter")).value_or(0), INT32_MIN, INT32_MAX));
  if (const Value* draw = field("didBeatTreshold"); draw != nullptr)
    config->didBeatTreshold_ = draw->asBool().value_or(false);
  config->sdkVersion_ = rcvalue::text(field("sdkVersion"));
  config->appVersion_ = rcvalue::text(field("appVersion"));
  if (const Value* tags = field("tags"); tags != nullptr && tags->isArray())
    config->tags_ = *tags->getIf<Value::Array>();
  return config;
}

}  // namespace trakelle
