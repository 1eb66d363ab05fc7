// The C interface's SKAdNetwork and tracking switches, consent, data sharing, uninstall
// measurement, the user's and the install's identity, location and the wrapper's name.
#include <cmath>
#include <string>
#include <vector>

#include "trakelle/TrakelleConsent.h"
#include "host/TKSDKCInterface.h"

namespace {

// Longer than any push token a platform hands out; anything beyond is not one.
constexpr size_t kMaxDeviceTokenBytes = 1024;
// The wrappers the service knows by number.
constexpr int kLastPlugin = 15;

}  // namespace

using namespace trakelle;
using namespace trakelle::cinterface;

extern "C" {

trakelle_status trakelle_set_disable_skadnetwork(trakelle_client* client, bool disable) {
  return withClient(client, [&](TrakelleLib& lib) {
    lib.setDisableSKAdNetwork(disable);
    return TRAKELLE_OK;
  });
}

// The answer goes through the pointer and the return value carries only the status, so the
// variable is left untouched when the call fails.
trakelle_status trakelle_get_disable_skadnetwork(trakelle_client* client, bool* out_disabled) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (out_disabled == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    *out_disabled = lib.disableSKAdNetwork();
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_wait_for_att_user_authorization(trakelle_client* client, double timeout_seconds) {
  return withClient(client, [&](TrakelleLib& lib) {
    // NaN compares false with everything, so "< 0" alone would let it through; isfinite stops it
    // along with both infinities. Zero is accepted, -1 is refused.
    if (!std::isfinite(timeout_seconds) || timeout_seconds < 0) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    lib.waitForATTUserAuthorizationWithTimeoutInterval(timeout_seconds);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_enable_tcf_data_collection(trakelle_client* client, bool collect) {
  return withClient(client, [&](TrakelleLib& lib) {
    lib.enableTCFDataCollection(collect);
    return TRAKELLE_OK;
  });
}

// The two consent flags count only for a user subject to GDPR. With is_user_subject_to_gdpr false
// they are ignored, so (false, true, true) and (false, false, false) set the same consent.
trakelle_status trakelle_set_consent_data(trakelle_client* client, bool is_user_subject_to_gdpr,
                                          bool has_consent_for_data_usage, bool has_consent_for_ads_personalization) {
  return withClient(client, [&](TrakelleLib& lib) {
    lib.setConsentData(is_user_subject_to_gdpr ? TrakelleConsent::forGDPRUser(has_consent_for_data_usage,
                                                                              has_consent_for_ads_personalization)
                                               : TrakelleConsent::forNonGDPRUser());
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_sharing_filter_for_partners(trakelle_client* client, const char* partners_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    std::vector<std::string> partners;
    // Parsed into a local list first, so a malformed array leaves the current filter as it was.
    // There is no test for an empty list here, unlike the deep-link path: it is passed on to the
    // client.
    if (const auto status = parseStringArray(partners_json, partners); status != TRAKELLE_OK) return status;
    lib.setSharingFilterForPartners(partners);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_sharing_filter_for_all_partners(trakelle_client* client) {
  return withClient(client, [&](TrakelleLib& lib) {
    lib.setSharingFilterForAllPartners();
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_partner_data(trakelle_client* client, const char* partner_id, const char* data_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkText(partner_id); status != TRAKELLE_OK) return status;
    // Must follow checkText, since it reads through the pointer. An empty id gets a status of its
    // own rather than being stored as a partner.
    if (*partner_id == '\0') return TRAKELLE_ERROR_INVALID_ARGUMENT;
    // NULL removes the partner's data, as a missing dictionary does in C++.
    std::optional<Value> data;
    // Malformed JSON has to return here. If it went on with an empty optional, a typing mistake by
    // the host would look like a request to remove the partner's data.
    if (const auto status = parseObject(data_json, data); status != TRAKELLE_OK) return status;
    lib.setPartnerDataWithPartnerId(std::string(partner_id), data);
    return TRAKELLE_OK;
  });
}

// The token is raw bytes with an explicit length, not text, so zero bytes inside it are kept.
trakelle_status trakelle_register_uninstall(trakelle_client* client, const uint8_t* token, size_t length) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (token == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    // Lengths from 1 to 1024 pass; 0 and 1025 do not. The test comes before the copy, so a wildly
    // wrong length is refused before any byte is read.
    if (length == 0 || length > kMaxDeviceTokenBytes) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    // The vector takes its own copy of the bytes, so the host may reuse or free its buffer once
    // the call returns.
    lib.registerUninstall(std::vector<std::uint8_t>(token, token + length));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_get_stopped(trakelle_client* client, bool* out_stopped) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (out_stopped == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    *out_stopped = lib.isStopped();
    return TRAKELLE_OK;
  });
}

// Having no id is not an error: the status is TRAKELLE_OK and the pointer is set to null. A host
// must test the pointer as well as the status.
trakelle_status trakelle_get_customer_user_id(trakelle_client* client, char** out_customer_user_id) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (out_customer_user_id == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    const auto id = lib.customerUserID();
    *out_customer_user_id = id ? copyOut(*id) : nullptr;
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_user_emails(trakelle_client* client, const char* emails_json, int crypt_type) {
  return withClient(client, [&](TrakelleLib& lib) {
    // Only 0 and 1 are accepted. This is tested before the list is parsed, so a call with both a
    // bad type and bad JSON reports the invalid argument.
    if (crypt_type != 0 && crypt_type != 1) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    std::vector<std::string> emails;
    if (const auto status = parseStringArray(emails_json, emails); status != TRAKELLE_OK) return status;
    // The client takes a list of Values, so each parsed string is wrapped in one, in the same
    // order.
    std::vector<Value> values(emails.begin(), emails.end());
    lib.setUserEmails(values, crypt_type);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_phone_number(trakelle_client* client, const char* phone_number) {
  return withClient(client, [&](TrakelleLib& lib) {
    // Kept as an optional so that an absent number can reach the client as absent and not as an
    // empty string.
    std::optional<std::string> phone;
    if (const auto status = readOptionalText(phone_number, phone); status != TRAKELLE_OK) return status;
    lib.setPhoneNumber(phone);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_set_current_device_language(trakelle_client* client, const char* language) {
  return withClient(client, [&](TrakelleLib& lib) {
    std::optional<std::string> text;
    if (const auto status = readOptionalText(language, text); status != TRAKELLE_OK) return status;
    lib.setCurrentDeviceLanguage(std::move(text));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_get_install_date(trakelle_client* client, double* out_seconds) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (out_seconds == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    *out_seconds = lib.installDate();
    return TRAKELLE_OK;
  });
}

// Unlike the customer user id, the result goes to copyOut without a test for absence.
trakelle_status trakelle_get_original_uid(trakelle_client* client, char** out_uid) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (out_uid == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    *out_uid = copyOut(lib.getOriginalTrakelleId());
    return TRAKELLE_OK;
  });
}

// Longitude comes first, then latitude. Swapping them is caught only when the longitude does not
// fit a latitude: (37.8, -122.4) is refused because -122.4 is below -90, but (50, 10) passes in
// either order. The bounds themselves, such as 180 and -90, are valid.
trakelle_status trakelle_log_location(trakelle_client* client, double longitude, double latitude) {
  return withClient(client, [&](TrakelleLib& lib) {
    // NaN fails both comparisons.
    if (!(longitude >= -180 && longitude <= 180) || !(latitude >= -90 && latitude <= 90)) {
      return TRAKELLE_ERROR_INVALID_ARGUMENT;
    }
    // Comes after the range test, so bad coordinates are reported as an invalid argument even on a
    // client that is not configured yet.
    if (!isConfigured(lib)) return TRAKELLE_ERROR_NOT_CONFIGURED;
    lib.logLocation(longitude, latitude);
    return TRAKELLE_OK;
  });
}

// Accepts plugin numbers from 0 to kLastPlugin, so 15 passes and 16 is refused. A wrapper with a
// new number is turned away until that constant is raised.
trakelle_status trakelle_set_plugin_info(trakelle_client* client, int plugin, const char* plugin_version,
                                         const char* extra_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    // The client would quietly report an unknown number as a native app.
    if (plugin < 0 || plugin > kLastPlugin) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    std::optional<std::string> version;
    if (const auto status = readOptionalText(plugin_version, version); status != TRAKELLE_OK) return status;
    std::optional<Value> extra;
    if (const auto status = parseObject(extra_json, extra); status != TRAKELLE_OK) return status;
    // The number, version and extra object go over in a single call after all three have been
    // checked, so a bad extra object cannot leave a new number paired with old details.
    lib.setPluginInfoWith(plugin, std::move(version), extra);
    return TRAKELLE_OK;
  });
}

}  // extern "C"
