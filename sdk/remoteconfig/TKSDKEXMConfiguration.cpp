/*
 * Turns the "exc_mngr" settings into typed fields, judges whether they apply now, and converts
 * them to a dictionary or a keyed archive. Both readers start from a default object and fill in
 * what they can; without a positive day count and a version the result never passes isValid. The
 * dictionary uses the keys fromSettings reads, while the archive has its own field names, shared
 * by archived and unarchived.
 */
#include "remoteconfig/TKSDKEXMConfiguration.h"

#include <algorithm>
#include <climits>

#include "platform/base/Platform.h"
#include "platform/data/KeyedArchive.h"
#include "platform/time/Clock.h"
#include "remoteconfig/TKSDKRCConfiguration.h"
#include "remoteconfig/TKSDKRCValueReading.h"
#include "request/TKSDKServiceContract.h"

namespace trakelle {

TKSDKEXMConfiguration::TKSDKEXMConfiguration(const TKSDKRCConfiguration* configuration) {
  if (configuration == nullptr) return;
  *this = fromSettings(configuration->featureSettings("exc_mngr"));
}

TKSDKEXMConfiguration TKSDKEXMConfiguration::fromSettings(const Value* settings) {
  TKSDKEXMConfiguration config;
  if (settings == nullptr) return config;
  // Each key is read on its own, so one that is missing or unusable keeps its default without
  // affecting the others.
  if (auto min = rcvalue::integer(settings->find("min"))) config.minimumExceptionThreshold_ = *min;
  if (auto ttl = rcvalue::number(settings->find("ttl"))) config.ttl_ = *ttl;
  if (auto expire = rcvalue::integer(settings->find("expire"))) config.daysToExpire_ = *expire;
  config.sdkVersion_ = rcvalue::text(settings->find("sdk_ver"));
  return config;
}

// ttl_ is compared with the clock, so it is a point in time, not a duration, and the feature ends
// at that very moment. The version matches as a substring: "6.1" would fit a client version
// "6.1.2". The days are only checked to be positive, not counted down.
bool TKSDKEXMConfiguration::isValid() const {
  const double now = Platform::clock()->now();
  return now < ttl_ && daysToExpire_ > 0 && sdkVersion_ &&
         contract::kSDKVersion.find(*sdkVersion_) != std::string_view::npos;
}

Value::Dictionary TKSDKEXMConfiguration::dictionary() const {
  Value::Dictionary out{{"min", minimumExceptionThreshold_}, {"ttl", ttl_}, {"expire", daysToExpire_}};
  if (sdkVersion_) out["sdk_ver"] = *sdkVersion_;
  return out;
}

std::optional<Value::Data> TKSDKEXMConfiguration::archived() const {
  // The archive holds these integers in the 32-bit range: 3000000000 is stored as 2147483647. The
  // dictionary form keeps the full value.
  const auto clamp32 = [](std::int64_t v) { return std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX); };
  KeyedArchive::Object object{std::string(kArchiveClassName),
                              {{"minimumExceptionThreshold", clamp32(minimumExceptionThreshold_)},
                               {"daysToExpire", clamp32(daysToExpire_)},
                               {"ttl", ttl_}}};
  if (sdkVersion_) object.fields["sdkVersion"] = *sdkVersion_;
  return KeyedArchive::archivedData(object);
}

std::optional<TKSDKEXMConfiguration> TKSDKEXMConfiguration::unarchived(const Value::Data& data) {
  const auto object = KeyedArchive::unarchivedObject(data, kArchiveClassName);
  if (!object) return std::nullopt;
  const Value fields(object->fields);
  TKSDKEXMConfiguration config;
  config.minimumExceptionThreshold_ = rcvalue::integer(fields.find("minimumExceptionThreshold")).value_or(0);
  config.daysToExpire_ = rcvalue::integer(fields.find("daysToExpire")).value_or(0);
  config.ttl_ = rcvalue::number(fields.find("ttl")).value_or(0);
  config.sdkVersion_ = rcvalue::text(fields.find("sdkVersion"));
  return config;
}

}  // namespace trakelle
