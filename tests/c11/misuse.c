/* The C interface misused as hosts in other languages misuse it, from strict C11 through
 * the installed package alone (pkg-config). `./run test` builds it against each sanitizer
 * build's installed library, compiled with the same sanitizer, and runs it; it sends
 * nothing, so it needs no service. Every check prints a line; any failure makes the exit
 * status 1.
 *
 * Whatever must hold for a whole process (the main queue's mode) is checked first, the
 * shutdown last. */
#include <float.h>
#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <trakelle/trakelle.h>

static int failures;

static void expect_status(const char* what, int got, int want) {
  if (got == want) return;
  fprintf(stderr, "misuse: %s: %s, expected %s\n", what, trakelle_status_name(got), trakelle_status_name(want));
  ++failures;
}

static void expect(const char* what, int ok) {
  if (ok) return;
  fprintf(stderr, "misuse: %s\n", what);
  ++failures;
}

/* A binding's user data: freed once its registration is gone. `retired` stands for the
 * free; a call that finds it set is a use after free in the binding. */
typedef struct registration {
  atomic_bool retired;
  atomic_int calls;
} registration;

static atomic_int late_calls;

static void on_conversion(void* user_data, const char* json, const char* error) {
  (void)json;
  (void)error;
  registration* r = user_data;
  atomic_fetch_add(&r->calls, 1);
  if (atomic_load(&r->retired)) atomic_fetch_add(&late_calls, 1);
}

static void on_deep_link(void* user_data, int status, const char* json, const char* error) {
  (void)status;
  on_conversion(user_data, json, error);
}

static void on_app_open(void* user_data, const char* json, const char* error) { on_conversion(user_data, json, error); }

static void on_line(void* user_data, trakelle_log_level level, const char* line) {
  (void)level;
  on_conversion(user_data, line, NULL);
}

/* ---- Delegate setters from many threads on the same handles ---------------------------- */

typedef struct setter_job {
  trakelle_client* handle;
  registration* data;
  int seed;
  atomic_int bad;
} setter_job;

static void* set_delegates(void* argument) {
  setter_job* job = argument;
  for (int i = 0; i < 300; ++i) {
    const int set = (i + job->seed) % 3 != 0;
    if (trakelle_set_conversion_data_delegate(job->handle, set ? on_conversion : NULL, job->data) != TRAKELLE_OK ||
        trakelle_set_deep_link_delegate(job->handle, set ? on_deep_link : NULL, job->data) != TRAKELLE_OK ||
        trakelle_set_app_open_attribution_delegate(job->handle, set ? on_app_open : NULL, job->data) != TRAKELLE_OK) {
      atomic_fetch_add(&job->bad, 1);
    }
  }
  return NULL;
}

static void check_concurrent_setters(trakelle_client* first, trakelle_client* second) {
  static registration data;
  setter_job jobs[6];
  pthread_t threads[6];
  for (int t = 0; t < 6; ++t) {
    jobs[t].handle = t % 2 ? first : second;
    jobs[t].data = &data;
    jobs[t].seed = t;
    atomic_init(&jobs[t].bad, 0);
    pthread_create(&threads[t], NULL, set_delegates, &jobs[t]);
  }
  int bad = 0;
  for (int t = 0; t < 6; ++t) {
    pthread_join(threads[t], NULL);
    bad += atomic_load(&jobs[t].bad);
  }
  expect("every delegate setter answered OK", bad == 0);
  trakelle_set_conversion_data_delegate(first, NULL, NULL);
  trakelle_set_conversion_data_delegate(second, NULL, NULL);
  trakelle_set_deep_link_delegate(first, NULL, NULL);
  trakelle_set_deep_link_delegate(second, NULL, NULL);
  trakelle_set_app_open_attribution_delegate(first, NULL, NULL);
  trakelle_set_app_open_attribution_delegate(second, NULL, NULL);
  printf("misuse: delegate setters from six threads\n");
}

/* ---- The log sink swapped while the client logs ---------------------------------------- */

static atomic_bool stop_logging;

static void* log_lines(void* argument) {
  trakelle_client* client = argument;
  /* Each refused configuration writes an error line, whatever the debug setting. */
  while (!atomic_load(&stop_logging)) trakelle_configure(client, "{\"devkey\":\"x\"}");
  return NULL;
}

static void check_log_sink_swaps(trakelle_client* client) {
  enum { kSwaps = 1000 };
  static registration data[kSwaps];
  pthread_t writer;
  atomic_store(&late_calls, 0);
  pthread_create(&writer, NULL, log_lines, client);
  for (int i = 0; i < kSwaps; ++i) {
    expect_status("set_log_sink", trakelle_set_log_sink(i % 5 == 4 ? NULL : on_line, &data[i]), TRAKELLE_OK);
    if (i > 0) atomic_store(&data[i - 1].retired, true);
  }
  expect_status("set_log_sink(NULL)", trakelle_set_log_sink(NULL, NULL), TRAKELLE_OK);
  atomic_store(&data[kSwaps - 1].retired, true);
  atomic_store(&stop_logging, true);
  pthread_join(writer, NULL);
  expect("no sink called after its replacement returned", atomic_load(&late_calls) == 0);
  printf("misuse: log sink swapped %d times, %d late calls\n", kSwaps, atomic_load(&late_calls));
}

/* ---- Values as other languages' JSON writers produce them ------------------------------ */

static void check_configuration(trakelle_client* client) {
  expect_status("whole real", trakelle_configure(client, "{\"minTimeBetweenSessions\": 5.0}"), TRAKELLE_OK);
  expect_status("null clears", trakelle_configure(client, "{\"customerUserID\": null}"), TRAKELLE_OK);
  expect_status("unknown key", trakelle_configure(client, "{\"devkey\": \"x\"}"), TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect_status("configure empty host", trakelle_configure(client, "{\"host\": \"\"}"),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect_status("set_host empty", trakelle_set_host(client, "", NULL), TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect_status("connect-to of address characters", trakelle_set_host_settings(NULL, "face:443"),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect_status("connect-to out of range", trakelle_set_host_settings(NULL, "999.999.999.999:443"),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect_status("missing CA file", trakelle_set_host_settings("/nonexistent/trakelle-ca.pem", NULL),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  const double timeouts[] = {1e10, DBL_MAX, INFINITY};
  for (size_t i = 0; i < sizeof timeouts / sizeof timeouts[0]; ++i) {
    expect_status("flush with a time-out too large to count", trakelle_flush(client, timeouts[i]), TRAKELLE_OK);
  }
  expect("deep-link constants are the C++ numbers",
         TRAKELLE_DEEP_LINK_NOT_FOUND == 0 && TRAKELLE_DEEP_LINK_FOUND == 1 && TRAKELLE_DEEP_LINK_FAILURE == 2);
  /* The result grows at its end: the fields of the first layout keep their offsets. */
  expect("trakelle_result grew at its end",
         offsetof(trakelle_result, error_message) < offsetof(trakelle_result, underlying_error_domain));
  printf("misuse: configuration, host settings, flush time-outs\n");
}

static void check_oversized_event(trakelle_client* client) {
  enum { kBlob = 1100 * 1024 };
  char* json = malloc(kBlob + 32);
  if (json == NULL) {
    ++failures;
    return;
  }
  strcpy(json, "{\"blob\":\"");
  memset(json + 9, 'x', kBlob);
  strcpy(json + 9 + kBlob, "\"}");
  expect_status("event over 1 MiB", trakelle_log_event(client, "level", json, NULL, NULL),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  free(json);
  printf("misuse: an event too large to keep is refused\n");
}

/* ---- The rest of the interface, given what a binding gets wrong ------------------------ */

static const char kBadUtf8[] = "caf\xC3\x28";

static void check_bad_input(trakelle_client* client) {
  /* NULL where text is required. */
  expect_status("open url NULL", trakelle_handle_open_url(client, NULL, NULL), TRAKELLE_ERROR_NULL_ARGUMENT);
  expect_status("push NULL", trakelle_handle_push_notification(client, NULL), TRAKELLE_ERROR_NULL_ARGUMENT);
  expect_status("sharing NULL", trakelle_set_sharing_filter_for_partners(client, NULL), TRAKELLE_ERROR_NULL_ARGUMENT);
  expect_status("partner NULL", trakelle_set_partner_data(client, NULL, "{}"), TRAKELLE_ERROR_NULL_ARGUMENT);
  expect_status("token NULL", trakelle_register_uninstall(client, NULL, 32), TRAKELLE_ERROR_NULL_ARGUMENT);
  expect_status("install date NULL", trakelle_get_install_date(client, NULL), TRAKELLE_ERROR_NULL_ARGUMENT);
  expect_status("ad revenue NULL", trakelle_log_ad_revenue(client, NULL, 1, 1.0, "USD", NULL),
                TRAKELLE_ERROR_NULL_ARGUMENT);
  /* Text that is not UTF-8, alone or inside JSON. */
  expect_status("open url UTF-8", trakelle_handle_open_url(client, kBadUtf8, NULL), TRAKELLE_ERROR_INVALID_UTF8);
  expect_status("activity UTF-8",
                trakelle_continue_user_activity(client, "NSUserActivityTypeBrowsingWeb", kBadUtf8, NULL),
                TRAKELLE_ERROR_INVALID_UTF8);
  expect_status("language UTF-8", trakelle_set_current_device_language(client, kBadUtf8), TRAKELLE_ERROR_INVALID_UTF8);
  char json[64];
  snprintf(json, sizeof json, "[\"%s\"]", kBadUtf8);
  expect_status("emails UTF-8", trakelle_set_user_emails(client, json, 0), TRAKELLE_ERROR_INVALID_UTF8);
  /* JSON that does not parse, or is of the wrong kind. */
  expect_status("push JSON", trakelle_handle_push_notification(client, "{\"aps\":"), TRAKELLE_ERROR_INVALID_JSON);
  expect_status("push array", trakelle_handle_push_notification(client, "[]"), TRAKELLE_ERROR_INVALID_JSON);
  expect_status("path of numbers", trakelle_add_push_notification_deep_link_path(client, "[1,2]"),
                TRAKELLE_ERROR_INVALID_JSON);
  expect_status("parameters of numbers",
                trakelle_append_parameters_to_deep_linking_url(client, "go.example", "{\"a\":1}"),
                TRAKELLE_ERROR_INVALID_JSON);
  expect_status("purchase details array", trakelle_validate_and_log_purchase(client, "[]", NULL, NULL, NULL),
                TRAKELLE_ERROR_INVALID_JSON);
  /* Numbers out of range, as another language's enum or float may hand them. */
  expect_status("mediation network 0", trakelle_log_ad_revenue(client, "applovin", 0, 1.0, "USD", NULL),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect_status("mediation network 14", trakelle_log_ad_revenue(client, "applovin", 14, 1.0, "USD", NULL),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect_status("revenue NaN", trakelle_log_ad_revenue(client, "applovin", 3, NAN, "USD", NULL),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect_status("tracking wait NaN", trakelle_wait_for_att_user_authorization(client, NAN),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect_status("tracking wait forever", trakelle_wait_for_att_user_authorization(client, INFINITY),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect_status("crypt type 7", trakelle_set_user_emails(client, "[]", 7), TRAKELLE_ERROR_INVALID_ARGUMENT);
  static const uint8_t token[2048];
  expect_status("token too long", trakelle_register_uninstall(client, token, sizeof token),
                TRAKELLE_ERROR_INVALID_ARGUMENT);
  expect("purchase constants are the C++ numbers",
         TRAKELLE_PURCHASE_CONFIRMED == 0 && TRAKELLE_PURCHASE_NOT_CONFIRMED == 1 && TRAKELLE_PURCHASE_FAILED == 2);
  printf("misuse: the rest of the interface refuses bad input\n");
}

static const uint8_t* token_bytes(void) {
  static const uint8_t bytes[32] = {1, 2, 3};
  return bytes;
}

/* A completion that calls back into the client: what it may do answers at once, a flush
 * (which would wait for its own queue) answers WRONG_THREAD. */
typedef struct reentry {
  trakelle_client* client;
  atomic_int calls;
  atomic_int flush_status;
  atomic_int stopped_status;
  atomic_int with_error;
  atomic_bool retired;
} reentry;

static void purchase_reenters(void* user_data, const trakelle_result* result) {
  reentry* r = user_data;
  if (atomic_load(&r->retired)) atomic_fetch_add(&late_calls, 1);
  bool stopped = true;
  atomic_store(&r->stopped_status, trakelle_get_stopped(r->client, &stopped));
  atomic_store(&r->flush_status, trakelle_flush(r->client, 1));
  if (result->error_domain != NULL) atomic_fetch_add(&r->with_error, 1);
  atomic_fetch_add(&r->calls, 1);
}

static void check_purchase_callbacks(trakelle_client* client) {
  static reentry r;
  r.client = client;
  atomic_store(&late_calls, 0);
  /* Refused by the client (no price, currency or transaction id): its completion runs on the
   * serial queue, once. */
  expect_status("purchase",
                trakelle_validate_and_log_purchase(client, "{\"productId\":\"gems\"}", NULL, purchase_reenters, &r),
                TRAKELLE_OK);
  expect_status("flush after the purchase", trakelle_flush(client, 30), TRAKELLE_OK);
  expect("the purchase completion ran once, with its error",
         atomic_load(&r.calls) == 1 && atomic_load(&r.with_error) == 1);
  expect_status("a getter inside a completion", atomic_load(&r.stopped_status), TRAKELLE_OK);
  expect_status("a flush inside a completion", atomic_load(&r.flush_status), TRAKELLE_ERROR_WRONG_THREAD);

  /* A purchase still on its way when its handle goes: its completion never comes. */
  trakelle_client* passing = NULL;
  static reentry gone;
  if (trakelle_client_create(&passing) != TRAKELLE_OK) {
    ++failures;
    return;
  }
  gone.client = passing;
  expect_status(
      "purchase before release",
      trakelle_validate_and_log_in_app_purchase(passing, "gems", "1.99", "EUR", NULL, NULL, purchase_reenters, &gone),
      TRAKELLE_OK);
  expect_status("release under way", trakelle_client_release(passing), TRAKELLE_OK);
  atomic_store(&gone.retired, true);
  expect_status("flush after the release", trakelle_flush(client, 30), TRAKELLE_OK);
  expect("no completion after its handle's release", atomic_load(&late_calls) == 0);
  expect_status("a released handle", trakelle_register_uninstall(passing, token_bytes(), 32), TRAKELLE_ERROR_RELEASED);
  printf("misuse: purchase completions, within and after their handle\n");
}

/* ---- A forked child ---------------------------------------------------------------------- */

/* The child has only the thread that forked: what the parent's other threads hold looks
 * leaked to a leak checker at the child's exit, and is not. */
static volatile int in_forked_child;
int __lsan_is_turned_off(void);
int __lsan_is_turned_off(void) { return in_forked_child; }

static void check_fork(trakelle_client* client) {
  int fds[2];
  if (pipe(fds) != 0) {
    ++failures;
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    in_forked_child = 1;
    close(fds[0]);
    const int statuses[3] = {trakelle_set_debug(client, true), trakelle_flush(client, 1),
                             trakelle_client_release(client)};
    const ssize_t wrote = write(fds[1], statuses, sizeof statuses);
    exit(wrote == (ssize_t)sizeof statuses ? 0 : 3);
  }
  close(fds[1]);
  int statuses[3] = {-1, -1, -1};
  const ssize_t got = read(fds[0], statuses, sizeof statuses);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  expect("the forked child answered", got == (ssize_t)sizeof statuses);
  for (int i = 0; i < 3; ++i) expect_status("call in a forked child", statuses[i], TRAKELLE_ERROR_FORKED_CHILD);
  expect("the forked child exited at once", WIFEXITED(status) && WEXITSTATUS(status) == 0);
  expect_status("the parent still runs", trakelle_set_debug(client, false), TRAKELLE_OK);
  printf("misuse: a forked child gets a status and exits\n");
}

int main(void) {
  /* The documented order for a host without a loop: the mode, then the client. */
  expect_status("client-thread mode", trakelle_set_main_queue_mode(TRAKELLE_MAIN_QUEUE_CLIENT_THREAD), TRAKELLE_OK);
  expect_status("pump from another thread", trakelle_pump_main_queue(NULL), TRAKELLE_ERROR_WRONG_THREAD);
  trakelle_client* client = NULL;
  trakelle_client* second = NULL;
  if (trakelle_client_create(&client) != TRAKELLE_OK || trakelle_client_create(&second) != TRAKELLE_OK) return 1;
  expect_status("flush while the client's thread runs the queue", trakelle_flush(client, 30), TRAKELLE_OK);
  expect_status("dev key", trakelle_set_dev_key(client, "Kx9dP3mQw7ZtB2"), TRAKELLE_OK);
  expect_status("app id", trakelle_set_app_id(client, "1234567"), TRAKELLE_OK);

  check_concurrent_setters(client, second);
  check_log_sink_swaps(client);
  check_configuration(client);
  check_oversized_event(client);
  check_bad_input(client);
  check_purchase_callbacks(client);
  check_fork(client);

  expect_status("release", trakelle_client_release(second), TRAKELLE_OK);
  expect_status("release", trakelle_client_release(client), TRAKELLE_OK);
  /* The last call: every thread of the library ends, and exit runs with none left. */
  expect_status("shutdown", trakelle_shutdown(INFINITY), TRAKELLE_OK);
  expect_status("a call after the shutdown", trakelle_client_create(&client), TRAKELLE_ERROR_SHUT_DOWN);
  printf("misuse: %d failed checks\n", failures);
  return failures == 0 ? 0 : 1;
}
