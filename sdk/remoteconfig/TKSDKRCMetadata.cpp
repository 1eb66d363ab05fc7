/*
 * Flattens the record of one fetch into the dictionary that is reported, leaving out optional
 * entries that were never set.
 */
#include "remoteconfig/TKSDKRCMetadata.h"

namespace trakelle {

Value::Dictionary TKSDKRCMetadata::dictionary() const {
  Value::Dictionary out{{"latency", latency}, {"delay", latency}, {"res_code", responseCode}};
  if (configVersion) out["c_ver"] = *configVersion;
  if (CDNToken) out["cdn_token"] = *CDNToken;
  if (errorDescription) out["error"] = *errorDescription;
  if (validationResult) out["sig"] = *validationResult;
  // An empty cache status is dropped too, so the nested dictionary never appears without content.
  if (CDNCFCacheStatus && !CDNCFCacheStatus->empty()) {
    out["cdn_cache_status"] = Value::Dictionary{{"cf_cache_status", *CDNCFCacheStatus}};
  }
  return out;
}

}  // namespace trakelle
