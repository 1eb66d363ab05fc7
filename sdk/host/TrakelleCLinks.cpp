// The C interface's links that open the app: open-URL forms, hand-offs, push payloads and
// the link rules the host sets up.
#include <map>
#include <string>
#include <vector>

#include "trakelle/TrakelleUserActivity.h"
#include "host/TKSDKCInterface.h"
#include "facade/TKSDKFacadeAccess.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace trakelle;
using namespace trakelle::cinterface;

extern "C" {

// Only schedules the request. TRAKELLE_OK means the block was queued, not that conversion data was
// fetched or that the fetch succeeded.
trakelle_status trakelle_get_conversion_data(trakelle_client* client) {
  return withClient(client, [&](TrakelleLib& lib) {
    // Checked before queuing, because the block below runs later and has no way to hand a status
    // back to the host.
    if (!isConfigured(lib)) return TRAKELLE_ERROR_NOT_CONFIGURED;
    // The conversion-data machinery lives on the serial queue, as after a launch.
    const auto& state = TKSDKFacadeAccess::state(lib);
    // The block holds a weak pointer, so a queued request does not keep the facade state alive. If
    // the state is gone when the block runs, lock() gives null and the request is dropped without
    // a word.
    state->serial->async([weak = std::weak_ptr<TKSDKFacadeState>(state)] {
      if (auto s = weak.lock()) s->components.conversionData->getConversionData();
    });
    return TRAKELLE_OK;
  });
}

// Both texts are checked before the client is called, so a bad source application means the URL is
// not handled at all, even when the URL itself is fine.
trakelle_status trakelle_handle_open_url(trakelle_client* client, const char* url, const char* source_application) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkText(url); status != TRAKELLE_OK) return status;
    std::optional<std::string> source;
    if (const auto status = readOptionalText(source_application, source); status != TRAKELLE_OK) return status;
    lib.handleOpenURL(url, std::move(source));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_handle_open_url_with_annotation(trakelle_client* client, const char* url,
                                                         const char* source_application, const char* annotation_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkText(url); status != TRAKELLE_OK) return status;
    std::optional<std::string> source;
    if (const auto status = readOptionalText(source_application, source); status != TRAKELLE_OK) return status;
    // Any JSON value, as the platform's annotation may be any object.
    std::optional<Value> annotation;
    // A null pointer leaves the annotation absent and the URL is still handled. Text that is given
    // must parse, and a failure returns before the client sees the URL.
    if (annotation_json != nullptr) {
      Value parsed;
      // parseAny rather than parseObject, so a bare array or number such as 5 is accepted here,
      // where the options form below takes an object.
      if (const auto status = parseAny(annotation_json, parsed); status != TRAKELLE_OK) return status;
      annotation = std::move(parsed);
    }
    lib.handleOpenURL(url, std::move(source), annotation);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_handle_open_url_with_options(trakelle_client* client, const char* url,
                                                      const char* options_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkText(url); status != TRAKELLE_OK) return status;
    std::optional<Value> options;
    if (const auto status = parseObject(options_json, options); status != TRAKELLE_OK) return status;
    // The options form goes to handleOpenUrl, a different client method from the handleOpenURL
    // used by the two forms above. The names differ only in case, so a search or rename has to
    // cover both.
    lib.handleOpenUrl(url, options);
    return TRAKELLE_OK;
  });
}

// The status and the answer are separate: TRAKELLE_OK with false in out_taken means the call went
// through and the client did not take the activity.
trakelle_status trakelle_continue_user_activity_taken(trakelle_client* client, const char* activity_type,
                                                      const char* webpage_url, const char* referrer_url,
                                                      bool* out_taken) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkText(activity_type); status != TRAKELLE_OK) return status;
    TrakelleUserActivity activity;
    activity.activityType = activity_type;
    if (const auto status = readOptionalText(webpage_url, activity.webpageURL); status != TRAKELLE_OK) return status;
    if (const auto status = readOptionalText(referrer_url, activity.referrerURL); status != TRAKELLE_OK) return status;
    const bool taken = lib.continueUserActivity(activity, nullptr);
    // Written only after every check has passed. On an error status the host's variable keeps its
    // old value, so it must not be read then. Null is allowed, and the short form below relies on
    // that.
    if (out_taken != nullptr) *out_taken = taken;
    return TRAKELLE_OK;
  });
}

// Shares all checks with the longer form and only drops the answer, so a change to the validation
// belongs there.
trakelle_status trakelle_continue_user_activity(trakelle_client* client, const char* activity_type,
                                                const char* webpage_url, const char* referrer_url) {
  return trakelle_continue_user_activity_taken(client, activity_type, webpage_url, referrer_url, nullptr);
}

trakelle_status trakelle_handle_push_notification(trakelle_client* client, const char* payload_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    // Refused here because the payload is dereferenced further down without a test. An optional
    // left empty by a missing object would make that undefined behaviour.
    if (payload_json == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    std::optional<Value> payload;
    if (const auto status = parseObject(payload_json, payload); status != TRAKELLE_OK) return status;
    lib.handlePushNotification(*payload);
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_add_push_notification_deep_link_path(trakelle_client* client, const char* path_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    std::vector<std::string> path;
    if (const auto status = parseStringArray(path_json, path); status != TRAKELLE_OK) return status;
    // An array that parses can still hold nothing: "[]" ends here as an invalid argument, while
    // ["a","b"] goes on as one path of two strings.
    if (path.empty()) return TRAKELLE_ERROR_INVALID_ARGUMENT;
    lib.addPushNotificationDeepLinkPath(std::move(path));
    return TRAKELLE_OK;
  });
}

trakelle_status trakelle_append_parameters_to_deep_linking_url(trakelle_client* client, const char* contains_text,
                                                               const char* parameters_json) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkText(contains_text); status != TRAKELLE_OK) return status;
    // The loop below dereferences both the optional and its dictionary pointer unchecked. It
    // depends on this test and on parseObject letting nothing but an object through.
    if (parameters_json == nullptr) return TRAKELLE_ERROR_NULL_ARGUMENT;
    std::optional<Value> object;
    if (const auto status = parseObject(parameters_json, object); status != TRAKELLE_OK) return status;
    std::map<std::string, std::string> parameters;
    for (const auto& [key, value] : *object->getIf<Value::Dictionary>()) {
      const auto* text = value.getIf<std::string>();
      // Values must be strings. With {"a":"1","b":2} the number stops the call, and since the
      // pairs are gathered in a local map first, "a" does not reach the client either. An empty
      // object passes with no parameters.
      if (text == nullptr) return TRAKELLE_ERROR_INVALID_JSON;
      parameters.emplace(key, *text);
    }
    lib.appendParametersToDeepLinkingURLWithString(contains_text, std::move(parameters));
    return TRAKELLE_OK;
  });
}

// Hands the URL over and returns. The status says nothing about whether an attribution came of it.
trakelle_status trakelle_perform_on_app_attribution(trakelle_client* client, const char* url) {
  return withClient(client, [&](TrakelleLib& lib) {
    if (const auto status = checkText(url); status != TRAKELLE_OK) return status;
    lib.performOnAppAttributionWithURL(url);
    return TRAKELLE_OK;
  });
}

}  // extern "C"
