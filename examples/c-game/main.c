/* A small C game that reports its launch and an in-app event through the client's C
 * interface. Build it with pkg-config:
 *   cc -std=c11 $(pkg-config --cflags trakelle) main.c $(pkg-config --libs trakelle)
 * The developer key and the app id come from the environment (TRAKELLE_EXAMPLE_DEV_KEY,
 * TRAKELLE_EXAMPLE_APP_ID); where the requests go is the library's own setting
 * (TRAKELLE_CONNECT_TO, TRAKELLE_CA_FILE). */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#include <trakelle/trakelle.h>

static atomic_int answered;
static atomic_int failed;

static void on_done(void* user_data, const trakelle_result* result) {
  const char* what = user_data;
  if (result->error_domain == NULL && result->http_status == 200) {
    atomic_fetch_add(&answered, 1);
  } else {
    fprintf(stderr, "[c-game] %s failed: %s (%s %lld)\n", what, result->error_message ? result->error_message : "",
            result->error_domain ? result->error_domain : "", (long long)result->error_code);
    atomic_fetch_add(&failed, 1);
  }
}

static void on_line(void* user_data, trakelle_log_level level, const char* line) {
  (void)user_data;
  fprintf(stderr, "[c-game] trakelle%s: %s\n", level >= TRAKELLE_LOG_ERROR ? " error" : "", line);
}

static int check(trakelle_status status, const char* what) {
  if (status == TRAKELLE_OK) return 1;
  fprintf(stderr, "[c-game] %s: %s\n", what, trakelle_status_name(status));
  return 0;
}

int main(void) {
  const char* dev_key = getenv("TRAKELLE_EXAMPLE_DEV_KEY");
  const char* app_id = getenv("TRAKELLE_EXAMPLE_APP_ID");
  trakelle_client* client = NULL;

  if (!check(trakelle_set_log_sink(on_line, NULL), "log sink")) return 1;
  if (!check(trakelle_client_create(&client), "create")) return 1;
  /* Requests before configuration are refused with a status, not sent. */
  if (trakelle_start(client, NULL, NULL) != TRAKELLE_ERROR_NOT_CONFIGURED) return 1;
  if (!check(trakelle_set_dev_key(client, dev_key ? dev_key : ""), "dev key") ||
      !check(trakelle_set_app_id(client, app_id ? app_id : ""), "app id") ||
      !check(trakelle_set_debug(client, true), "debug")) {
    return 1;
  }

  trakelle_post_lifecycle(TRAKELLE_LIFECYCLE_DID_FINISH_LAUNCHING);
  trakelle_post_lifecycle(TRAKELLE_LIFECYCLE_DID_BECOME_ACTIVE);
  if (!check(trakelle_start(client, on_done, "launch"), "start") ||
      !check(trakelle_log_event(client, "level_complete", "{\"level\":2,\"hero\":\"Zo\xC3\xAB\"}", on_done, "event"),
             "event")) {
    return 1;
  }

  /* On the main thread a flush pumps the main queue while it waits. */
  const trakelle_status flushed = trakelle_flush(client, 30);
  trakelle_post_lifecycle(TRAKELLE_LIFECYCLE_WILL_TERMINATE);
  char* uid = NULL;
  if (check(trakelle_get_uid(client, &uid), "uid")) printf("c-game: uid %s\n", uid);
  trakelle_string_free(uid);
  trakelle_client_release(client);

  printf("c-game: %d of 2 requests answered, flush %s\n", atomic_load(&answered), trakelle_status_name(flushed));
  return atomic_load(&answered) == 2 && atomic_load(&failed) == 0 && flushed == TRAKELLE_OK ? 0 : 1;
}
