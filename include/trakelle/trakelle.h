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
 * - Completions are called once, on the client's serial queue (not the main thread).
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
 *   registration; trakelle_flush called from a completion, and trakelle_shutdown called
 *   from any callback (completion, delegate or log sink), answer
 *   TRAKELLE_ERROR_WRONG_THREAD at once, as they could only wait for their own thread.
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
TRAKELLE_C_API trakelle_status trakelle_start(trakelle_client* client, trakelle_completion completion,
                                              void* user_data);
/* values_json is a JSON object or NULL. completion may be NULL. An event whose name,
 * values and the additional data would make a request of more than 1 MiB, which the
 * client could not keep for a later run, is refused with TRAKELLE_ERROR_INVALID_ARGUMENT and an error line. */
TRAKELLE_C_API trakelle_status trakelle_log_event(trakelle_client* client, const char* name,
                                                  const char* values_json, trakelle_completion completion,
                                                  void* user_data);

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
                                                               trakelle_deep_link_callback callback,
                                                               void* user_data);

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
