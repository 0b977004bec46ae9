// Start-up cost of qor-bridge against an empty C++ program that prints one
// line. Each process is started directly with posix_spawn (no shell), standard
// input from a request file, output to /dev/null, and timed from the spawn to
// its reaping. The two programs run in alternation (A B, then B A, ...) so that
// both see the same machine; the figure that counts is the median of the
// pairwise ratios, printed beside its target.
//
// usage: startup [QOR_BRIDGE [EMPTY_PROGRAM [PAIRS]]]
//   defaults: the programs of this build tree, 500 pairs per case.
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef QOR_BRIDGE_PATH
#define QOR_BRIDGE_PATH "qor-bridge"
#endif
#ifndef QOR_EMPTY_PATH
#define QOR_EMPTY_PATH "empty_program"
#endif

extern char** environ;

enum { kWarmup = 20 };

struct Case {
  const char* name;
  const char* input;  // standard input of both programs
  const char* arg;    // qor-bridge's argument, or NULL
  double target;      // the ratio to stay at or below
};

static const struct Case kCases[] = {
    {"hello", "{\"kind\":\"hello\"}", NULL, 1.2},
    {"supervise",
     "{\"kind\":\"supervise\",\"supervision\":\"experimental\",\"constraint\":\"rank\","
     "\"scope\":\"s\",\"proposed\":{\"option\":\"b\"},\"evidence\":{\"options\":["
     "{\"id\":\"a\",\"price\":100},{\"id\":\"b\",\"price\":100},{\"id\":\"c\",\"price\":200}],"
     "\"requested_rank\":1,\"evidence_complete\":true}}",
     NULL, 1.3},
    {"session first reply", "{\"cmd\":\"hello\"}\n", "--session", 1.5},
};

// Wall milliseconds from spawning `bin` to reaping it.
static double Run(const char* bin, const char* arg, const char* input) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {(char*)bin, (char*)arg, NULL};
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid;
  if (posix_spawn(&pid, bin, &fa, NULL, argv, environ) != 0) {
    perror(bin);
    exit(2);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s exited abnormally (status %d)\n", bin, status);
    exit(2);
  }
  return (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6;
}

static int Compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

// Sorts v and returns its median.
static double Median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, Compare);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  const char* bridge = argc > 1 ? argv[1] : QOR_BRIDGE_PATH;
  const char* empty = argc > 2 ? argv[2] : QOR_EMPTY_PATH;
  const int pairs = argc > 3 ? atoi(argv[3]) : 500;
  if (pairs < 1) {
    fprintf(stderr, "usage: %s [QOR_BRIDGE [EMPTY_PROGRAM [PAIRS]]]\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/qor-startup-XXXXXX";
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  double* a = malloc((size_t)pairs * sizeof *a);
  double* b = malloc((size_t)pairs * sizeof *b);
  double* r = malloc((size_t)pairs * sizeof *r);
  printf(
      "start-up, %d interleaved pairs per case: qor-bridge (A) against an empty C++ program "
      "printing one line (B)\n",
      pairs);
  printf("%-20s %10s %10s %12s %12s %8s\n", "case", "A ms", "B ms", "median A/B", "A/B p10-p90",
         "target");
  for (size_t c = 0; c < sizeof kCases / sizeof kCases[0]; ++c) {
    const struct Case* k = &kCases[c];
    char input[sizeof dir + 16];
    snprintf(input, sizeof input, "%s/in%zu", dir, c);
    FILE* f = fopen(input, "w");
    if (f == NULL || fputs(k->input, f) < 0 || fclose(f) != 0) {
      perror(input);
      return 2;
    }
    for (int i = 0; i < kWarmup; ++i) {
      Run(bridge, k->arg, input);
      Run(empty, NULL, input);
    }
    for (int i = 0; i < pairs; ++i) {
      if (i % 2 == 0) {
        a[i] = Run(bridge, k->arg, input);
        b[i] = Run(empty, NULL, input);
      } else {
        b[i] = Run(empty, NULL, input);
        a[i] = Run(bridge, k->arg, input);
      }
      r[i] = a[i] / b[i];
    }
    unlink(input);
    const double ma = Median(a, pairs), mb = Median(b, pairs), mr = Median(r, pairs);
    const int met = mr <= k->target;
    printf("%-20s %10.3f %10.3f %12.2f %6.2f-%-5.2f %5s%.1f  %s\n", k->name, ma, mb, mr,
           r[pairs / 10], r[pairs - 1 - pairs / 10], "<= ", k->target, met ? "met" : "NOT met");
  }
  rmdir(dir);
  free(a);
  free(b);
  free(r);
  return 0;
}
