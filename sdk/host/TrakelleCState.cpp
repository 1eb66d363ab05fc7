// The C interface's getters: what the host set, read back, and the client's own state.
#include <optional>
#include <string>
#include <vector>

#include "trakelle/TrakelleLib.h"
#include "host/TKSDKCInterface.h"
#include "platform/data/Json.h"

namespace trakelle {
namespace {

using namespace cinterface;

// Caller-owned text, or NULL for nothing.
trakelle_status giveText(const std::optional<std::string>& text, char** out) {
  if (out == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
  *out = text ? copyOut(*text) : nullptr;
  return TRAKELLE_OK;
}

// A value as caller-owned JSON text, or NULL for nothing.
trakelle_status giveJson(const std::optional<Value>& value, char** out) {
  if (out == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
  if (!value) {
    *out = nullptr;
    return TRAKELLE_OK;
  }
  const auto text = toJson(*value);
  // Only what the host could hand in comes back, and that was JSON.
  if (!text) return TRAKELLE_ERROR_INTERNAL;
  *out = copyOut(*text.text());
  return TRAKELLE_OK;
}

Value textOrNull(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Value strings(const std::vector<std::string>& list) { return Value(Value::Array(list.begin(), list.end())); }

// The settings trakelle_configure takes, under the same keys, as the client holds them now.
// The developer key stays out: it is a secret the host already has.
Value options(const TrakelleLib& lib) {
  const auto additional = lib.customData();
  return Value(Value::Dictionary{
      {"appleAppID", lib.appleAppID()},
      {"host", textOrNull(lib.host())},
      {"hostPrefix", textOrNull(lib.hostPrefix())},
      {"isDebug", lib.isDebug()},
      {"isStopped", lib.isStopped()},
      {"minTimeBetweenSessions", lib.minTimeBetweenSessions()},
      {"deepLinkTimeout", lib.deepLinkTimeout()},
      {"customerUserID", textOrNull(lib.customerUserID())},
      {"additionalData", additional ? *additional : Value(nullptr)},
      {"currencyCode", textOrNull(lib.currencyCode())},
      {"currentDeviceLanguage", textOrNull(lib.currentDeviceLanguage())},
      {"phoneNumber", textOrNull(lib.phoneNumber())},
      {"appInviteWaypathID", textOrNull(lib.appInviteWaypathID())},
      {"facebookDeferredAppLink", textOrNull(lib.facebookDeferredAppLink())},
      {"anonymizeUser", lib.anonymizeUser()},
      {"shouldCollectDeviceName", lib.shouldCollectDeviceName()},
      {"disableCollectASA", lib.disableCollectASA()},
      {"disableIDFVCollection", lib.disableIDFVCollection()},
      {"disableAdvertisingIdentifier", lib.disableAdvertisingIdentifier()},
      {"disableAppleAdsAttribution", lib.disableAppleAdsAttribution()},
      {"useReceiptValidationSandbox", lib.useReceiptValidationSandbox()},
      {"useUninstallSandbox", lib.useUninstallSandbox()},
      {"skipDDLResult", lib.skipDDLResult()},
      {"skipAdvancedJailbreakValidation", lib.skipAdvancedJailbreakValidation()},
      {"VPNCollectionEnabled", lib.VPNCollectionEnabled()},
      {"isAppClip", lib.isAppClip()},
      {"resolveDeepLinkURLs", strings(lib.resolveDeepLinkURLs())},
      {"waypathCustomDomains", strings(lib.waypathCustomDomains())},
      {"disableSKAdNetwork", lib.disableSKAdNetwork()},
      {"cachedHTTPRedirections", strings(lib.cachedHTTPRedirections())},
  });
}

}  // namespace
}  // namespace trakelle

using namespace trakelle;
using namespace trakelle::cinterface;

extern "C" {

trakelle_status trakelle_get_options(trakelle_client* client, char** out_json) {
  return withClient(client, [&](TrakelleLib& lib) { return giveJson(options(lib), out_json); });
}

trakelle_status trakelle_get_additional_data(trakelle_client* client, char** out_json) {
  return withClient(client, [&](TrakelleLib& lib) { return giveJson(lib.customData(), out_json); });
}

trakelle_status trakelle_get_sharing_filter(trakelle_client* client, char** out_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    const auto filter = lib.sharingFilter();
    return giveJson(filter ? std::optional<Value>(strings(*filter)) : std::nullopt, out_json);
  });
}

trakelle_status trakelle_get_user_emails(trakelle_client* client, char** out_json) {
  return withClient(client, [&](TrakelleLib& lib) { return giveText(lib.userEmails(), out_json); });
}

trakelle_status trakelle_get_phone_number(trakelle_client* client, char** out_sha256) {
  return withClient(client, [&](TrakelleLib& lib) { return giveText(lib.phoneNumber(), out_sha256); });
}

trakelle_status trakelle_get_current_device_language(trakelle_client* client, char** out_language) {
  return withClient(client, [&](TrakelleLib& lib) { return giveText(lib.currentDeviceLanguage(), out_language); });
}

trakelle_status trakelle_get_currency_code(trakelle_client* client, char** out_currency) {
  return withClient(client, [&](TrakelleLib& lib) { return giveText(lib.currencyCode(), out_currency); });
}

trakelle_status trakelle_get_advertising_identifier(trakelle_client* client, char** out_identifier) {
  return withClient(client, [&](TrakelleLib& lib) { return giveText(lib.advertisingIdentifier(), out_identifier); });
}

trakelle_status trakelle_get_host(trakelle_client* client, char** out_host, char** out_host_prefix) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (out_host == nullptr || out_host_prefix == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    const auto host = lib.host();
    const auto prefix = lib.hostPrefix();
    char* hostText = host ? copyOut(*host) : nullptr;
    try {
      *out_host_prefix = prefix ? copyOut(*prefix) : nullptr;
    } catch (...) {
      std::free(hostText);
      throw;
    }
    *out_host = hostText;
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_get_skan_state(trakelle_client* client, char** out_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (out_json == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    const auto state = lib.skanState();
    return giveJson(Value(Value::Dictionary{{"fineValue", state.fineValue},
                                            {"coarseValue", textOrNull(state.coarseValue)},
                                            {"windowEnded", state.windowEnded},
                                            {"disabled", state.disabled}}),
                    out_json);
  });
}

trakelle_status trakelle_get_remote_config_state(trakelle_client* client, char** out_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (out_json == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    const auto state = lib.remoteConfigState();
    return giveJson(Value(Value::Dictionary{{"held", state.held},
                                            {"valid", state.valid},
                                            {"version", textOrNull(state.version)},
                                            {"expiresAt", state.expiresAt ? Value(*state.expiresAt) : Value(nullptr)},
                                            {"features", strings(state.features)}}),
                    out_json);
  });
}

}  // extern "C"
