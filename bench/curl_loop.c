/* Blocking GET loop over plain libcurl: the floor the SDK's blocking path is
 * compared with. One easy handle per thread, so each thread keeps its own
 * keep-alive connection, opened by one unmeasured call before the clock
 * starts.
 *
 *   curl_loop URL THREADS CALLS_PER_THREAD MAX_SECONDS
 *
 * Prints one JSON object: calls, failures, seconds, calls_per_s and the
 * latency percentiles p50/p90/p99 in microseconds over all calls.
 */
#include <curl/curl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct worker {
  const char *url;
  long calls;       /* at most this many */
  double max_s;     /* and for no longer than this, from the start */
  double *lat_us;   /* one entry per finished call */
  long done;
  long failed;
};

/* Every worker's warm-up call ends before the main thread starts the clock. */
static pthread_barrier_t started;

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static size_t discard(char *data, size_t size, size_t n, void *user) {
  (void)data;
  (void)user;
  return size * n;
}

static int perform_ok(CURL *h) {
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return rc == CURLE_OK && status == 200;
}

static void *run(void *arg) {
  struct worker *w = arg;
  CURL *h = curl_easy_init();
  if (h != NULL) {
    curl_easy_setopt(h, CURLOPT_URL, w->url);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  }
  int warm = h != NULL && perform_ok(h);
  if (!warm) w->failed++;
  pthread_barrier_wait(&started);
  if (!warm) {
    if (h != NULL) curl_easy_cleanup(h);
    return NULL;
  }
  double deadline = now_s() + w->max_s;
  for (long i = 0; i < w->calls; i++) {
    double t0 = now_s();
    if (t0 > deadline) break;
    if (!perform_ok(h)) {
      w->failed++;
      continue;
    }
    w->lat_us[w->done++] = (now_s() - t0) * 1e6;
  }
  curl_easy_cleanup(h);
  return NULL;
}

static int cmp(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double pct(const double *sorted, long n, double p) {
  if (n == 0) return 0.0;
  long i = (long)(p * (double)(n - 1) + 0.5);
  return sorted[i];
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s URL THREADS CALLS_PER_THREAD MAX_SECONDS\n", argv[0]);
    return 2;
  }
  int threads = atoi(argv[2]);
  long calls = atol(argv[3]);
  double max_s = atof(argv[4]);
  if (threads < 1 || threads > 256 || calls < 1 || max_s <= 0) {
    fprintf(stderr, "curl_loop: bad arguments\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct worker *ws = calloc((size_t)threads, sizeof *ws);
  pthread_t *ids = calloc((size_t)threads, sizeof *ids);
  if (ws == NULL || ids == NULL) return 1;
  if (pthread_barrier_init(&started, NULL, (unsigned)threads + 1) != 0) return 1;
  for (int t = 0; t < threads; t++) {
    ws[t].url = argv[1];
    ws[t].calls = calls;
    ws[t].max_s = max_s;
    ws[t].lat_us = malloc((size_t)calls * sizeof(double));
    if (ws[t].lat_us == NULL) return 1;
    if (pthread_create(&ids[t], NULL, run, &ws[t]) != 0) return 1;
  }
  pthread_barrier_wait(&started);
  double start = now_s();
  long total = 0, failed = 0;
  for (int t = 0; t < threads; t++) {
    pthread_join(ids[t], NULL);
    total += ws[t].done;
    failed += ws[t].failed;
  }
  double seconds = now_s() - start;
  double *all = malloc((size_t)(total > 0 ? total : 1) * sizeof(double));
  if (all == NULL) return 1;
  long k = 0;
  for (int t = 0; t < threads; t++) {
    memcpy(all + k, ws[t].lat_us, (size_t)ws[t].done * sizeof(double));
    k += ws[t].done;
    free(ws[t].lat_us);
  }
  qsort(all, (size_t)total, sizeof(double), cmp);
  printf("{\"calls\": %ld, \"failures\": %ld, \"seconds\": %.6f, \"calls_per_s\": %.1f, "
         "\"p50_us\": %.1f, \"p90_us\": %.1f, \"p99_us\": %.1f}\n",
         total, failed, seconds, seconds > 0 ? (double)total / seconds : 0.0,
         pct(all, total, 0.50), pct(all, total, 0.90), pct(all, total, 0.99));
  free(all);
  free(ws);
  free(ids);
  pthread_barrier_destroy(&started);
  curl_global_cleanup();
  return failed > 0 ? 1 : 0;
}
