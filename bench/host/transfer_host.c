/* The library in a host written in C, as a wallet or a node written against murokcore.h uses it: the
 * program links libmurokcore.so and the C library only and leaves the allocator's settings as they
 * are. It reads what make_transfer_requests wrote into FOLDER, binds the configuration and times, one
 * call at a time on the calling thread, in this order (a node verifies before it ever generates):
 *   verify distinct    the verification requests, going round all of them VERIFY_ROUNDS times
 *                      (default 5), so that no cache of the library's recent transfers serves a call;
 *   verify repeated    the first one, as many times as the round above verifies;
 *   generate           every generation request in turn, GENERATE_ROUNDS times (default 1).
 * It prints the median wall and CPU time of each in milliseconds, and the median count of page faults a
 * call took (memory the call had the kernel map afresh), and exits 1 when a call fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "murokcore.h"

#define MAX_REQUESTS 100

struct Bytes {
  uint8_t* data;
  size_t len;
};

static void fail(const char* what) {
  fprintf(stderr, "transfer_host: %s\n", what);
  exit(1);
}

static void* checked_malloc(size_t len) {
  void* p = malloc(len ? len : 1);
  if (!p) fail("out of memory");
  return p;
}

/* The whole file, or 0 when it cannot be opened. */
static int read_file(const char* folder, const char* name, struct Bytes* out) {
  char path[4096];
  FILE* f;
  long len;
  snprintf(path, sizeof path, "%s/%s", folder, name);
  f = fopen(path, "rb");
  if (!f) return 0;
  if (fseek(f, 0, SEEK_END) != 0 || (len = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) fail(path);
  out->len = (size_t)len;
  out->data = checked_malloc(out->len);
  if (fread(out->data, 1, out->len, f) != out->len) fail(path);
  fclose(f);
  return 1;
}

static double now_ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double minor_faults(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (double)usage.ru_minflt;
}

/* Wall and CPU times and page faults of a series of calls. */
struct Series {
  double* wall;
  double* cpu;
  double* faults;
  size_t count;
};

static struct Series series(size_t capacity) {
  struct Series s;
  s.wall = checked_malloc(capacity * sizeof(double));
  s.cpu = checked_malloc(capacity * sizeof(double));
  s.faults = checked_malloc(capacity * sizeof(double));
  s.count = 0;
  return s;
}

typedef int32_t (*Export)(const uint8_t*, uint64_t, MurokByteBuffer*);

/* Times one call of `call` on `input` into `s`; the result is kept in `out`, which the caller
 * releases. */
static void timed_call(Export call, const struct Bytes* input, struct Series* s, MurokByteBuffer* out,
                       const char* what) {
  const double faults = minor_faults(), wall = now_ms(CLOCK_MONOTONIC), cpu = now_ms(CLOCK_PROCESS_CPUTIME_ID);
  const int32_t rc = call(input->data, input->len, out);
  s->cpu[s->count] = now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu;
  s->wall[s->count] = now_ms(CLOCK_MONOTONIC) - wall;
  s->faults[s->count] = minor_faults() - faults;
  ++s->count;
  if (rc != MUROK_OK) {
    fprintf(stderr, "transfer_host: %s failed with %s\n", what, murok_error_code_name_v16(rc));
    exit(1);
  }
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, size_t count) {
  qsort(values, count, sizeof(double), by_value);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static void print_series(const char* name, struct Series* s) {
  const size_t count = s->count;
  printf("%-18s %4zu calls  median %8.2f ms wall  %8.2f ms cpu  %6.0f page faults\n", name, count,
         median(s->wall, count), median(s->cpu, count), median(s->faults, count));
}

static int positive_argument(const char* text) {
  const int value = atoi(text);
  if (value < 1) fail("rounds must be positive");
  return value;
}

int main(int argc, char** argv) {
  static struct Bytes requests[MAX_REQUESTS], verify_requests[MAX_REQUESTS];
  struct Bytes config;
  struct Series generate, verify_distinct, verify_repeated;
  MurokByteBuffer out = {NULL, 0};
  size_t count = 0, k;
  int round, generate_rounds = 1, verify_rounds = 5;

  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: transfer_host FOLDER [GENERATE_ROUNDS [VERIFY_ROUNDS]]\n");
    return 2;
  }
  if (argc > 2) generate_rounds = positive_argument(argv[2]);
  if (argc > 3) verify_rounds = positive_argument(argv[3]);
  if (!read_file(argv[1], "crs-config.bin", &config))
    fail("the folder lacks crs-config.bin (written by make_transfer_requests)");
  for (; count < MAX_REQUESTS; ++count) {
    char name[32];
    snprintf(name, sizeof name, "request-%02u.bin", (unsigned)count);
    if (!read_file(argv[1], name, &requests[count])) break;
    snprintf(name, sizeof name, "verify-%02u.bin", (unsigned)count);
    if (!read_file(argv[1], name, &verify_requests[count])) fail("a request has no verify-NN.bin beside it");
  }
  if (count == 0) fail("the folder holds no request-00.bin");

  if (murok_global_init() != MUROK_OK) fail("murok_global_init failed");
  if (murok_load_crs(config.data, config.len, &out) != MUROK_OK) fail("murok_load_crs failed");
  murok_free_byte_buffer(&out);
  if (murok_set_runtime_mode(MUROK_RUNTIME_MODE_PQPROD) != MUROK_OK) fail("murok_set_runtime_mode failed");

  verify_distinct = series(count * (size_t)verify_rounds);
  for (round = 0; round < verify_rounds; ++round) {
    for (k = 0; k < count; ++k) {
      timed_call(murok_verify_transfer_tx, &verify_requests[k], &verify_distinct, &out, "murok_verify_transfer_tx");
      murok_free_byte_buffer(&out);
    }
  }
  verify_repeated = series(count * (size_t)verify_rounds);
  for (k = 0; k < count * (size_t)verify_rounds; ++k) {
    timed_call(murok_verify_transfer_tx, &verify_requests[0], &verify_repeated, &out, "murok_verify_transfer_tx");
    murok_free_byte_buffer(&out);
  }
  generate = series(count * (size_t)generate_rounds);
  for (round = 0; round < generate_rounds; ++round) {
    for (k = 0; k < count; ++k) {
      timed_call(murok_transfer_proof_gen, &requests[k], &generate, &out, "murok_transfer_proof_gen");
      murok_free_byte_buffer(&out);
    }
  }

  printf("C host, %zu distinct 1-in/2-out transfers, default allocator\n", count);
  print_series("verify distinct", &verify_distinct);
  print_series("verify repeated", &verify_repeated);
  print_series("generate", &generate);
  return 0;
}
