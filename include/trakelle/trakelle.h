/* The Trakelle client's plain C interface, for engine plugins and for any language with a
 * C foreign-function interface. C11; no C++ type crosses it and nothing thrown escapes it.
 *
 * Conventions
 * - Every function returns a trakelle_status; TRAKELLE_OK is 0. Results come back through
 *   out-parameters, which are left untouched when the status is not TRAKELLE_OK.
 * - Text in and out is UTF-8, NUL-terminated. Text handed in is copied before the call
 *   returns: the caller keeps ownership. Text handed out through an out-parameter belongs
 *   to the caller and is freed with trakelle_string_free(). Text handed to a callback is
 *   valid only during the callback.
 * - Structured values (event values, additional data, results) are JSON text.
 * - Enumerated arguments are taken as int, so a value from another language that is out
 *   of range is refused with TRAKELLE_ERROR_INVALID_ARGUMENT rather than misread.
 *
 * Threads
 * - Every function may be called from any thread, at the same time as any other, except
 *   the main-queue pump (trakelle_pump_main_queue, trakelle_run_main_queue): only the
 *   thread that pumped first (the main thread) may pump again; another thread gets
 *   TRAKELLE_ERROR_WRONG_THREAD.
 * - Completions are called once, on the client's serial queue (not the main thread),
 *   except trakelle_validate_and_log_in_app_purchase's, which runs on the main queue.
 *   Delegates are called on the main queue: on the thread that pumps it, or on the
 *   client's own thread in TRAKELLE_MAIN_QUEUE_CLIENT_THREAD mode. The log sink is called
 *   one line at a time on whichever thread writes the line: mostly the client's logging
 *   threads, but also the host's own thread inside a call (trakelle_client_create reads
 *   the bundle there). None of them may block for long.
 * - Once a delegate setter, trakelle_set_log_sink or trakelle_client_release has returned,
 *   no callback of the registration it replaced or removed runs any more (completions of
 *   a released handle included; a call under way on another thread is waited for), so the
 *   host may free the user data it handed in with it. The host therefore holds no lock
 *   its callback takes while it makes one of these calls. A callback may remove its own
 *   registration; trakelle_flush called from a completion (on either queue), and
 *   trakelle_shutdown called from any callback (completion, delegate or log sink), answer
 *   TRAKELLE_ERROR_WRONG_THREAD at once, as they could only wait for their own thread (on
 *   the main queue a flush would also run other completions nested inside this one). No
 *   completion runs nested inside another.
 * - In a child forked from a process that used the client every function that answers a
 *   status answers TRAKELLE_ERROR_FORKED_CHILD, and the client's exit handler writes
 *   nothing there. (exit() still runs every other library's handlers; a child that must
 *   never hang ends with _exit().)
 * - A host without a main loop of its own calls trakelle_set_main_queue_mode with
 *   TRAKELLE_MAIN_QUEUE_CLIENT_THREAD before trakelle_client_create; otherwise it pumps
 *   the main queue from its loop. Unpumped work is reported in the log after a few
 *   seconds.
 *
 * Life cycle: trakelle_client_create, configure (developer key and app id at least),
 * trakelle_start on every foreground entry, trakelle_log_event, trakelle_post_lifecycle as
 * the app changes state, trakelle_flush before exit, trakelle_client_release, and
 * trakelle_shutdown as the very last call. Every handle refers to the process's one
 * client; releasing a handle makes further calls with it answer TRAKELLE_ERROR_RELEASED.
 */
#ifndef TRAKELLE_H
#define TRAKELLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define TRAKELLE_C_API __attribute__((visibility("default")))
#else
#define TRAKELLE_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum trakelle_status {
  TRAKELLE_OK = 0,
  /* A pointer that must not be NULL was NULL. */
  TRAKELLE_ERROR_NULL_ARGUMENT = 1,
  /* Text was not well-formed UTF-8. */
  TRAKELLE_ERROR_INVALID_UTF8 = 2,
  /* JSON text did not parse, or was not of the kind asked for (an object). */
  TRAKELLE_ERROR_INVALID_JSON = 3,
  /* A value out of range or of the wrong form (an unknown enum value, a bad HOST:PORT). */
  TRAKELLE_ERROR_INVALID_ARGUMENT = 4,
  /* The developer key or the app id is not set yet: nothing was sent. */
  TRAKELLE_ERROR_NOT_CONFIGURED = 5,
  /* The handle was released (or never came from trakelle_client_create). */
  TRAKELLE_ERROR_RELEASED = 6,
  /* The main queue belongs to another thread. */
  TRAKELLE_ERROR_WRONG_THREAD = 7,
  /* trakelle_flush: work was still in flight when the time ran out. */
  TRAKELLE_ERROR_TIMEOUT = 8,
  /* This build does not offer the call yet. */
  TRAKELLE_ERROR_UNSUPPORTED = 9,
  /* The client failed inside (out of memory, for one); the call had no effect. */
  TRAKELLE_ERROR_INTERNAL = 10,
  /* Called in a child forked from a process that used the client: the client and its
   * files belong to the parent. The child may exit at once; nothing of the client runs
   * in it. */
  TRAKELLE_ERROR_FORKED_CHILD = 11,
  /* trakelle_shutdown was called: the client's threads are gone; nothing runs any more. */
  TRAKELLE_ERROR_SHUT_DOWN = 12
} trakelle_status;

/* A short English name for a status ("TRAKELLE_ERROR_INVALID_JSON"); never NULL, static.
 * This one alone answers in a forked child too. */
TRAKELLE_C_API const char* trakelle_status_name(int status);

/* ---- Text handed out ------------------------------------------------------------------- */

/* Frees text that a function of this interface handed out. NULL is fine. */
TRAKELLE_C_API void trakelle_string_free(char* text);

/* "6.14.3". */
TRAKELLE_C_API trakelle_status trakelle_sdk_version(char** out_version);

/* ---- Host settings (before trakelle_client_create) ------------------------------------- */

/* The transport's host settings; each may be NULL to take the environment's
 * (TRAKELLE_CA_FILE, TRAKELLE_CONNECT_TO). connect_to is "HOST:PORT", HOST an IPv4
 * literal ("127.0.0.1") or a bracketed IPv6 one ("[::1]"). TRAKELLE_ERROR_INVALID_ARGUMENT,
 * settings unchanged, for any other connect_to or an extra_ca_file that cannot be read. */
TRAKELLE_C_API trakelle_status trakelle_set_host_settings(const char* extra_ca_file, const char* connect_to);

typedef enum trakelle_main_queue_mode {
  TRAKELLE_MAIN_QUEUE_HOST = 0,         /* the host pumps it */
  TRAKELLE_MAIN_QUEUE_CLIENT_THREAD = 1 /* the client runs it on a thread of its own */
} trakelle_main_queue_mode;

/* mode is a trakelle_main_queue_mode. TRAKELLE_MAIN_QUEUE_CLIENT_THREAD is granted only
 * once the client's thread holds the queue, and then holds for the process: a host thread
 * that pumps afterwards gets TRAKELLE_ERROR_WRONG_THREAD, and trakelle_flush on any thread
 * just waits. TRAKELLE_ERROR_WRONG_THREAD when the queue already has a main thread of the
 * other kind; the mode is then unchanged. */
TRAKELLE_C_API trakelle_status trakelle_set_main_queue_mode(int mode);

typedef enum trakelle_log_level {
  TRAKELLE_LOG_DEBUG = 0,
  TRAKELLE_LOG_INFO = 1,
  TRAKELLE_LOG_ERROR = 2,
  TRAKELLE_LOG_FAULT = 3
} trakelle_log_level;

/* Receives each line of the client's console, the developer key masked. */
typedef void (*trakelle_log_sink)(void* user_data, trakelle_log_level level, const char* line);

/* Sends the client's lines to `sink` instead of standard error; NULL restores standard
 * error (as an empty TrakelleLogSink does in C++). */
TRAKELLE_C_API trakelle_status trakelle_set_log_sink(trakelle_log_sink sink, void* user_data);

/* ---- The client ------------------------------------------------------------------------ */

typedef struct trakelle_client trakelle_client;

/* A handle to the process's client, built on first use (this reads the app's Info.plist
 * and opens the client's stores). */
TRAKELLE_C_API trakelle_status trakelle_client_create(trakelle_client** out_client);
/* After this the handle answers TRAKELLE_ERROR_RELEASED; the client itself lives on for
 * other handles. Releasing twice answers TRAKELLE_ERROR_RELEASED. */
TRAKELLE_C_API trakelle_status trakelle_client_release(trakelle_client* client);

/* ---- Configuration --------------------------------------------------------------------- */

TRAKELLE_C_API trakelle_status trakelle_set_dev_key(trakelle_client* client, const char* dev_key);
/* Digits; an "id" prefix is dropped. */
TRAKELLE_C_API trakelle_status trakelle_set_app_id(trakelle_client* client, const char* app_id);
/* NULL clears it. */
TRAKELLE_C_API trakelle_status trakelle_set_customer_user_id(trakelle_client* client, const char* customer_user_id);
/* A JSON object, carried by every event. One too large to leave room for an event in a
 * request of 1 MiB is refused with TRAKELLE_ERROR_INVALID_ARGUMENT and an error line; the
 * previous one is kept. */
TRAKELLE_C_API trakelle_status trakelle_set_additional_data(trakelle_client* client, const char* data_json);
TRAKELLE_C_API trakelle_status trakelle_set_debug(trakelle_client* client, bool debug);
TRAKELLE_C_API trakelle_status trakelle_set_stopped(trakelle_client* client, bool stopped);
TRAKELLE_C_API trakelle_status trakelle_set_min_time_between_sessions(trakelle_client* client, uint64_t seconds);
/* A service host of the host's own; prefix may be NULL. */
TRAKELLE_C_API trakelle_status trakelle_set_host(trakelle_client* client, const char* host, const char* host_prefix);

/* Everything at once: a JSON object whose keys are the settings of the C++ TrakelleOptions
 * ("devKey", "appleAppID", "isDebug", "minTimeBetweenSessions", "customerUserID",
 * "additionalData", ...). Unknown keys and values of the wrong type answer
 * TRAKELLE_ERROR_INVALID_ARGUMENT, apply nothing, and are named in an error line (an
 * unknown key with the nearest known one), debug mode or not. Whole numbers may be
 * written as reals (5.0); null clears what a setter can clear ("customerUserID",
 * "currencyCode", "currentDeviceLanguage", "phoneNumber", "appInviteWaypathID",
 * "referrerURL", "facebookDeferredAppLink"). "host" must not be empty, as in
 * trakelle_set_host. */
TRAKELLE_C_API trakelle_status trakelle_configure(trakelle_client* client, const char* options_json);

/* ---- Sessions and events --------------------------------------------------------------- */

typedef struct trakelle_result {
  /* The HTTP status of the service's answer; 0 when the request never left. */
  int http_status;
  /* The result as JSON ({"statusCode": ...}); NULL when there is none. */
  const char* result_json;
  /* The error, when there is one: domain ("com.trakelle.sdk.event"), code and message;
   * error_domain is NULL when the request succeeded. */
  const char* error_domain;
  int64_t error_code;
  const char* error_message;
  /* The error at the bottom of the chain beneath it, when there is one: the root cause,
   * such as the transport's "NSURLErrorDomain" -1202 (certificate invalid) under a
   * network failure. underlying_error_domain is NULL when there is none. */
  const char* underlying_error_domain;
  int64_t underlying_error_code;
  const char* underlying_error_message;
  /* The struct grows only at its end: a host built against an older header reads the
   * fields it knows at the same offsets. The client always hands out the whole struct. */
} trakelle_result;

/* Called once, when the request has its answer or has failed. */
typedef void (*trakelle_completion)(void* user_data, const trakelle_result* result);

/* Reports a launch; call on every foreground entry. completion may be NULL. */
TRAKELLE_C_API trakelle_status trakelle_start(trakelle_client* client, trakelle_completion completion, void* user_data);
/* values_json is a JSON object or NULL. completion may be NULL. An event whose name,
 * values and the additional data would make a request of more than 1 MiB, which the
 * client could not keep for a later run, is refused with TRAKELLE_ERROR_INVALID_ARGUMENT and an error line. */
TRAKELLE_C_API trakelle_status trakelle_log_event(trakelle_client* client, const char* name, const char* values_json,
                                                  trakelle_completion completion, void* user_data);

/* The player's location as an event: longitude -180 to 180, latitude -90 to 90. */
TRAKELLE_C_API trakelle_status trakelle_log_location(trakelle_client* client, double longitude, double latitude);

/* A wrapper declares itself: plugin is 0 to 15 (1 for a Unity package, 0 native), its
 * version (may be NULL) and extras (a JSON object or NULL). */
TRAKELLE_C_API trakelle_status trakelle_set_plugin_info(trakelle_client* client, int plugin, const char* plugin_version,
                                                        const char* extra_json);

/* The client's UID, freed with trakelle_string_free. */
TRAKELLE_C_API trakelle_status trakelle_get_uid(trakelle_client* client, char** out_uid);

/* Waits at most timeout_seconds for what is in flight; TRAKELLE_ERROR_TIMEOUT when work
 * was left over. A time-out too large to count (INFINITY, DBL_MAX) means until done. On
 * the main thread it pumps the main queue while it waits. */
TRAKELLE_C_API trakelle_status trakelle_flush(trakelle_client* client, double timeout_seconds);

/* The host's last call, before it exits: waits at most timeout_seconds for what is in
 * flight (as trakelle_flush; INFINITY means until done), then ends every thread the
 * library started, the client's main-queue thread included, so a runtime that waits for
 * the threads it saw (Mono) can exit. Every call afterwards, this one too, answers
 * TRAKELLE_ERROR_SHUT_DOWN; a second call made while the first runs waits for it to end,
 * then answers TRAKELLE_ERROR_SHUT_DOWN. TRAKELLE_ERROR_TIMEOUT when work was left over or
 * a thread did not end in time; TRAKELLE_ERROR_WRONG_THREAD at once from a completion,
 * delegate or log sink, or from the client's own main-queue thread. TRAKELLE_OK means
 * each of those threads has finished the library's work and runs none of its code any
 * more; the system may still list one for a moment while it leaves (they are detached,
 * not joined). A host that exits without this call is safe too: what the client's threads
 * read lives until the process ends, and they simply stop with it. */
TRAKELLE_C_API trakelle_status trakelle_shutdown(double timeout_seconds);

/* ---- Delegates ------------------------------------------------------------------------- */

/* Conversion data: JSON object on success, or an error message. */
typedef void (*trakelle_conversion_data_callback)(void* user_data, const char* conversion_data_json,
                                                  const char* error_message);
/* The statuses of a deep link, the numbers of C++ TrakelleDeepLinkResult::Status. */
#define TRAKELLE_DEEP_LINK_NOT_FOUND 0
#define TRAKELLE_DEEP_LINK_FOUND 1
#define TRAKELLE_DEEP_LINK_FAILURE 2

/* A deep link: its status (a TRAKELLE_DEEP_LINK_ constant), the link as JSON when found,
 * an error message on failure. */
typedef void (*trakelle_deep_link_callback)(void* user_data, int status, const char* deep_link_json,
                                            const char* error_message);

/* Registers (or, with NULL, removes) this handle's callback; it runs on the main queue,
 * and the texts it gets live only for the call. Each handle has its own: every handle
 * with a callback hears each call, and keeps it until it removes it or is released. */
TRAKELLE_C_API trakelle_status trakelle_set_conversion_data_delegate(trakelle_client* client,
                                                                     trakelle_conversion_data_callback callback,
                                                                     void* user_data);
TRAKELLE_C_API trakelle_status trakelle_set_deep_link_delegate(trakelle_client* client,
                                                               trakelle_deep_link_callback callback, void* user_data);

/* Links that opened the app: the attribution data of one, resolved, when no deep-link
 * callback took it (a JSON object), or an error message. */
typedef void (*trakelle_app_open_attribution_callback)(void* user_data, const char* attribution_json,
                                                       const char* error_message);

/* Registers (or, with NULL, removes) this handle's callback for links that open the app,
 * as the conversion-data one: on the main queue, one per handle. */
TRAKELLE_C_API trakelle_status trakelle_set_app_open_attribution_delegate(
    trakelle_client* client, trakelle_app_open_attribution_callback callback, void* user_data);

/* Asks the service for the install's conversion data again; it arrives through the
 * conversion-data callbacks. TRAKELLE_ERROR_NOT_CONFIGURED before the key and the id. */
TRAKELLE_C_API trakelle_status trakelle_get_conversion_data(trakelle_client* client);

/* ---- Links that open the app ----------------------------------------------------------- */

/* The app was opened with url; source_application may be NULL. */
TRAKELLE_C_API trakelle_status trakelle_handle_open_url(trakelle_client* client, const char* url,
                                                        const char* source_application);
/* The same, with the platform's annotation: any JSON value, or NULL. The client does not
 * read the annotation; the entry is there for a binding that forwards it. */
TRAKELLE_C_API trakelle_status trakelle_handle_open_url_with_annotation(trakelle_client* client, const char* url,
                                                                        const char* source_application,
                                                                        const char* annotation_json);
/* The same, the open-URL options as a JSON object (or NULL); the source application is
 * read from its "UIApplicationOpenURLOptionsSourceApplicationKey". */
TRAKELLE_C_API trakelle_status trakelle_handle_open_url_with_options(trakelle_client* client, const char* url,
                                                                     const char* options_json);
/* The app was continued from a hand-off: activity_type ("NSUserActivityTypeBrowsingWeb"
 * for a universal link), the page and the referrer (each may be NULL). */
TRAKELLE_C_API trakelle_status trakelle_continue_user_activity(trakelle_client* client, const char* activity_type,
                                                               const char* webpage_url, const char* referrer_url);
/* The same; *out_taken (out_taken may be NULL) gets whether the client took the activity,
 * the answer the platform's continue-user-activity handler returns. */
TRAKELLE_C_API trakelle_status trakelle_continue_user_activity_taken(trakelle_client* client, const char* activity_type,
                                                                     const char* webpage_url, const char* referrer_url,
                                                                     bool* out_taken);
/* A push payload, a JSON object. */
TRAKELLE_C_API trakelle_status trakelle_handle_push_notification(trakelle_client* client, const char* payload_json);
/* A key path searched first in push payloads: a JSON array of one or more strings
 * (["data", "link"]). */
TRAKELLE_C_API trakelle_status trakelle_add_push_notification_deep_link_path(trakelle_client* client,
                                                                             const char* path_json);
/* Links whose text contains contains_text get these query parameters appended: a JSON
 * object whose values are strings. */
TRAKELLE_C_API trakelle_status trakelle_append_parameters_to_deep_linking_url(trakelle_client* client,
                                                                              const char* contains_text,
                                                                              const char* parameters_json);
/* Resolves url for the app's callbacks at once, without telling the next launch. */
TRAKELLE_C_API trakelle_status trakelle_perform_on_app_attribution(trakelle_client* client, const char* url);

/* ---- Purchases and ad revenue ---------------------------------------------------------- */

/* A purchase sent as an event with the app's store receipt. The completion runs once, on
 * the main queue (a flush inside it answers TRAKELLE_ERROR_WRONG_THREAD): error_domain
 * NULL, http_status 200 and the service's answer in result_json when it names the
 * transaction; otherwise the error, result_json the answer when one came, and http_status
 * the status of an HTTP error (0 otherwise). A NULL text is passed on as missing: a
 * purchase without a product or transaction id is refused through the completion, nothing
 * sent. additional_json is a JSON object or NULL. completion may be NULL.
 * TRAKELLE_ERROR_NOT_CONFIGURED, completion not called, before the developer key and the
 * app id are set (as for events). */
TRAKELLE_C_API trakelle_status trakelle_validate_and_log_in_app_purchase(
    trakelle_client* client, const char* product_id, const char* price, const char* currency,
    const char* transaction_id, const char* additional_json, trakelle_completion completion, void* user_data);

/* The statuses of a purchase validated and logged in one request, the numbers of C++
 * TKSDKValidateAndLogResult::Status. */
#define TRAKELLE_PURCHASE_CONFIRMED 0
#define TRAKELLE_PURCHASE_NOT_CONFIRMED 1
#define TRAKELLE_PURCHASE_FAILED 2

/* A purchase the service validates and logs in one request. details_json is an object of
 * texts: "productId", "transactionId", "currency" (ISO 4217) and "price" ("4.99");
 * extra_json a JSON object or NULL. The completion runs once, on the client's serial
 * queue; its result_json is {"status": a TRAKELLE_PURCHASE_ constant, "result": the
 * answer when confirmed, "errorData": the answer when not, "statusCode": the answer's
 * HTTP status when one came}, and http_status is that status (500 for a service that
 * failed; 0 only when no answer came). Whenever the status is not CONFIRMED the error
 * fields say why, in "com.trakelle.sdk.purchasevalidation": the client's refusal, the
 * failed request (its code the HTTP status), or an answer that did not confirm it (not a
 * JSON object, no "result" of true or false, or false). completion may be NULL. Keys
 * other than the four, or values that are not text (null is missing), answer
 * TRAKELLE_ERROR_INVALID_ARGUMENT; TRAKELLE_ERROR_NOT_CONFIGURED as for the form above. */
TRAKELLE_C_API trakelle_status trakelle_validate_and_log_purchase(trakelle_client* client, const char* details_json,
                                                                  const char* extra_json,
                                                                  trakelle_completion completion, void* user_data);

/* The revenue of one ad, as the app or its mediation platform knows it.
 * mediation_network is 1 to 13, the numbers of C++ TrakelleAdRevenue's
 * MediationNetworkType (1 Google AdMob ... 12 custom, 13 direct monetization); revenue
 * finite; monetization_network and currency not empty. additional_json is a JSON object
 * or NULL: "country", "ad_unit", "placement" and "ecpm_payload" go into the payload as
 * they are, "ad_type" becomes the event's "event_type" (not a custom parameter), and
 * other keys go under "custom_parameters". */
TRAKELLE_C_API trakelle_status trakelle_log_ad_revenue(trakelle_client* client, const char* monetization_network,
                                                       int mediation_network, double revenue, const char* currency,
                                                       const char* additional_json);
/* What an ad network's intercepted callback reported: the network, which callback
 * ("DidTrackImpression" for an impression), what the network calls it (may be NULL) and
 * its parameters (a JSON object or NULL). Only impressions are reported unless
 * trakelle_set_ad_revenue_only_impressions turned that off. */
TRAKELLE_C_API trakelle_status trakelle_track_ad_network_event(trakelle_client* client, const char* network,
                                                               const char* action_name, const char* event_type,
                                                               const char* parameters_json);
/* True by default. */
TRAKELLE_C_API trakelle_status trakelle_set_ad_revenue_only_impressions(trakelle_client* client, bool only);
/* The ad-revenue module's own diagnostics on standard output. */
TRAKELLE_C_API trakelle_status trakelle_set_ad_revenue_debug(trakelle_client* client, bool debug);
TRAKELLE_C_API trakelle_status trakelle_get_ad_revenue_only_impressions(trakelle_client* client, bool* out_only);
TRAKELLE_C_API trakelle_status trakelle_get_ad_revenue_debug(trakelle_client* client, bool* out_debug);

/* The host's say over intercepted ad events (trakelle_track_ad_network_event, or a network
 * module's interceptor): event_json is {"name", "action_name", "event_type", "payload",
 * "error"}, each left out when absent; false drops the event. Called once per event that
 * passed the impressions-only rule, on the thread that reported it, before anything is
 * sent; it may not block for long. */
typedef bool (*trakelle_ad_event_filter)(void* user_data, const char* event_json);

/* Sets (or, with NULL, removes) the process's one filter, in place of any the C++ side
 * set (C++ TrakelleAdRevenue::setDelegate). As for delegates: once this returns, or the
 * handle that set the filter is released, the old filter is never called again (a call
 * under way on another thread is waited for), and an event it would have judged goes. */
TRAKELLE_C_API trakelle_status trakelle_set_ad_revenue_event_filter(trakelle_client* client,
                                                                    trakelle_ad_event_filter filter, void* user_data);

/* ---- SKAdNetwork and tracking ---------------------------------------------------------- */

/* Switches conversion values off (nothing registered, computed or fetched) or back on. */
TRAKELLE_C_API trakelle_status trakelle_set_disable_skadnetwork(trakelle_client* client, bool disable);
TRAKELLE_C_API trakelle_status trakelle_get_disable_skadnetwork(trakelle_client* client, bool* out_disabled);
/* Holds launches and events until the user has answered the tracking prompt, or until
 * timeout_seconds (finite, not negative) have passed. */
TRAKELLE_C_API trakelle_status trakelle_wait_for_att_user_authorization(trakelle_client* client,
                                                                        double timeout_seconds);
/* SKAdNetwork as the client last left it, a JSON object: "fineValue" (the conversion
 * value last registered, 0 to 63), "coarseValue" ("low", "medium", "high", or null before
 * the first update), "windowEnded" (the rule set's measurement window is over; true
 * without a rule set) and "disabled" (as trakelle_get_disable_skadnetwork). Freed with
 * trakelle_string_free. */
TRAKELLE_C_API trakelle_status trakelle_get_skan_state(trakelle_client* client, char** out_json);
/* The remote configuration in use, a JSON object: "held" (one passed its signature check
 * and is in use), "valid" (its document parsed), "version" (its "ver", or null),
 * "expiresAt" (seconds since 1970 after which the next launch fetches a new one; null
 * before the first fetch) and "features" (the diagnostic features it switches on, of
 * "remoteDebugger" and "exceptionManager"). Freed with trakelle_string_free. */
TRAKELLE_C_API trakelle_status trakelle_get_remote_config_state(trakelle_client* client, char** out_json);

/* ---- Consent, data sharing, uninstall measurement -------------------------------------- */

/* Reads the IAB TCF values the app's consent platform keeps into every launch and event. */
TRAKELLE_C_API trakelle_status trakelle_enable_tcf_data_collection(trakelle_client* client, bool collect);
/* Consent given by hand, kept across launches; the two answers count only where the GDPR
 * applies. */
TRAKELLE_C_API trakelle_status trakelle_set_consent_data(trakelle_client* client, bool is_user_subject_to_gdpr,
                                                         bool has_consent_for_data_usage,
                                                         bool has_consent_for_ads_personalization);
/* Partners that must not receive this user's data: a JSON array of strings (identifiers
 * of 1 to 45 letters, digits and underscores; others are dropped), "[]" clears it. */
TRAKELLE_C_API trakelle_status trakelle_set_sharing_filter_for_partners(trakelle_client* client,
                                                                        const char* partners_json);
TRAKELLE_C_API trakelle_status trakelle_set_sharing_filter_for_all_partners(trakelle_client* client);
/* A JSON object of at most 1000 characters for one partner, sent with launches; NULL
 * removes the partner's data and its error, as a missing dictionary does in C++. */
TRAKELLE_C_API trakelle_status trakelle_set_partner_data(trakelle_client* client, const char* partner_id,
                                                         const char* data_json);
/* The push token as the platform hands it over (length bytes, 1 to 1024). */
TRAKELLE_C_API trakelle_status trakelle_register_uninstall(trakelle_client* client, const uint8_t* token,
                                                           size_t length);

/* ---- The user and the install ---------------------------------------------------------- */

TRAKELLE_C_API trakelle_status trakelle_get_stopped(trakelle_client* client, bool* out_stopped);
/* *out_customer_user_id gets NULL when none is set. */
TRAKELLE_C_API trakelle_status trakelle_get_customer_user_id(trakelle_client* client, char** out_customer_user_id);
/* A JSON array of e-mail addresses (strings); crypt_type 0 keeps them as they are, 1
 * sends their SHA-256. */
TRAKELLE_C_API trakelle_status trakelle_set_user_emails(trakelle_client* client, const char* emails_json,
                                                        int crypt_type);
/* Sent as its SHA-256; NULL clears it. */
TRAKELLE_C_API trakelle_status trakelle_set_phone_number(trakelle_client* client, const char* phone_number);
/* NULL clears it. */
TRAKELLE_C_API trakelle_status trakelle_set_current_device_language(trakelle_client* client, const char* language);
/* Seconds since 1970 at which the app was installed. */
TRAKELLE_C_API trakelle_status trakelle_get_install_date(trakelle_client* client, double* out_seconds);
/* The UID of the install's first run, freed with trakelle_string_free. */
TRAKELLE_C_API trakelle_status trakelle_get_original_uid(trakelle_client* client, char** out_uid);

/* ---- Settings read back ---------------------------------------------------------------- */
/* Each hands out caller-owned text (freed with trakelle_string_free), NULL when nothing is
 * set; the out-parameters must not be NULL. */

/* The additional data, a JSON object. */
TRAKELLE_C_API trakelle_status trakelle_get_additional_data(trakelle_client* client, char** out_json);
/* The sharing filter, a JSON array of partner identifiers (["all"] for every partner). */
TRAKELLE_C_API trakelle_status trakelle_get_sharing_filter(trakelle_client* client, char** out_json);
/* The e-mails as they are sent: JSON text, {"plain_el_arr": [...]} or, hashed,
 * {"sha256_el_arr": [...]}. */
TRAKELLE_C_API trakelle_status trakelle_get_user_emails(trakelle_client* client, char** out_json);
/* The phone number's SHA-256, in hex: the number itself is never kept. */
TRAKELLE_C_API trakelle_status trakelle_get_phone_number(trakelle_client* client, char** out_sha256);
TRAKELLE_C_API trakelle_status trakelle_get_current_device_language(trakelle_client* client, char** out_language);
TRAKELLE_C_API trakelle_status trakelle_get_currency_code(trakelle_client* client, char** out_currency);
/* The last advertising identifier the client obtained. */
TRAKELLE_C_API trakelle_status trakelle_get_advertising_identifier(trakelle_client* client, char** out_identifier);
/* The service host and its prefix set with trakelle_set_host, each NULL when not set. */
TRAKELLE_C_API trakelle_status trakelle_get_host(trakelle_client* client, char** out_host, char** out_host_prefix);
/* Every setting at once: a JSON object under trakelle_configure's keys ("appleAppID",
 * "isDebug", "minTimeBetweenSessions", ...; null for text not set), "phoneNumber" as its
 * SHA-256, plus "disableSKAdNetwork" and "cachedHTTPRedirections" (hosts seen in followed
 * redirects). The developer key is left out: it is a secret the host already holds. */
TRAKELLE_C_API trakelle_status trakelle_get_options(trakelle_client* client, char** out_json);

/* ---- Main queue and life cycle --------------------------------------------------------- */

/* Runs the main queue's pending work on the calling thread; out_ran (may be NULL) gets how
 * many items ran. */
TRAKELLE_C_API trakelle_status trakelle_pump_main_queue(size_t* out_ran);
/* Pumps until trakelle_stop_main_queue is called; sleeps while there is no work. */
TRAKELLE_C_API trakelle_status trakelle_run_main_queue(void);
TRAKELLE_C_API trakelle_status trakelle_stop_main_queue(void);

typedef enum trakelle_lifecycle {
  TRAKELLE_LIFECYCLE_DID_FINISH_LAUNCHING = 0,
  TRAKELLE_LIFECYCLE_DID_BECOME_ACTIVE = 1,
  TRAKELLE_LIFECYCLE_WILL_RESIGN_ACTIVE = 2,
  TRAKELLE_LIFECYCLE_DID_ENTER_BACKGROUND = 3,
  TRAKELLE_LIFECYCLE_WILL_ENTER_FOREGROUND = 4,
  TRAKELLE_LIFECYCLE_WILL_TERMINATE = 5
} trakelle_lifecycle;

/* transition is a trakelle_lifecycle. Posts the application's transition; the client reacts on the calling thread. */
TRAKELLE_C_API trakelle_status trakelle_post_lifecycle(int transition);

/* ---- Delivery report ----------------------------------------------------------------- */

/* What the client still has to deliver. not_answered: launches and events this run asked
 * for and not yet answered (or failed for good), held in memory. Where the copies that
 * outlive the process are: in_journal, events recorded at the call and neither durable in
 * the offline cache nor answered; in_cache, request files in the offline cache, of this run
 * or an earlier one. The counts overlap: an event of this run counts in not_answered, and in
 * neither of the others (a full journal, no cache file) or in both (a cache file not yet
 * synced, its record still open).
 * all_delivered is 1 when all three are 0. */
typedef struct trakelle_delivery_report {
  size_t not_answered;
  size_t in_journal;
  size_t in_cache;
  int all_delivered;
} trakelle_delivery_report;

/* Fills *out_report (TRAKELLE_ERROR_NULL_ARGUMENT when it is NULL). To wait until all is
 * delivered, call trakelle_flush: TRAKELLE_OK says what this run asked for is. */
TRAKELLE_C_API trakelle_status trakelle_get_delivery_report(trakelle_client* client,
                                                            trakelle_delivery_report* out_report);

#ifdef __cplusplus
}
#endif

#endif /* TRAKELLE_H */
