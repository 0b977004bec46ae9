// Memory of the bridge beside its targets:
//   - decoding a line: the peak of heap bytes live during json::Parse (every
//     malloc counted at its malloc_usable_size: what the allocator hands out), divided by
//     the line's size, for lines of several shapes (target: at most 8x;
//     nesting to the depth limit is shown but bounded by that limit);
//   - a session: the growth of a `qor-bridge --session` process's resident
//     memory per "check" (each a new authorization, decision and audit event
//     in the in-memory store), between two points of one session (target: at
//     most 1.5 KB).
// Each figure is the median and range of several runs.
//
// Usage: memory_bench PATH/TO/qor-bridge [RUNS]
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "spread.h"

extern char** environ;

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void Count(void* p) {
  if (p == nullptr) return;
  const long long now = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void Uncount(void* p) {
  if (p != nullptr) g_live -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

// Every allocation of this process is counted, the JSON library's own included.
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t alignment, size_t n);
void __libc_free(void* p);

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Count(p);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Count(p);
  return p;
}
void* realloc(void* p, size_t n) {
  Uncount(p);
  void* q = __libc_realloc(p, n);
  Count(q != nullptr ? q : (n == 0 ? nullptr : p));
  return q;
}
void* memalign(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  Count(p);
  return p;
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  Uncount(p);
  __libc_free(p);
}
}

namespace {

constexpr double kDecodeTarget = 8.0;           // decoding cost / line size
constexpr double kPerCheckTarget = 1.5 * 1024;  // session bytes per check

using qor::bench::Spread;
using qor::bench::SpreadOf;
using qor::bench::Verdict;

// A line of about `size` bytes: `open`, items made by `item(i)` separated by
// commas, `close`.
std::string Repeat(const char* open, const std::function<std::string(size_t)>& item,
                   const char* close, size_t size) {
  std::string s = open;
  for (size_t i = 0; s.size() < size; ++i) {
    if (i > 0) s += ',';
    s += item(i);
  }
  s += close;
  return s;
}

std::string Nested(const char* open, const char* leaf, const char* close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += leaf;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// The peak of heap bytes live while parsing `line`, beyond those live before.
double DecodeCost(const std::string& line) {
  const long long before = g_live.load();
  g_peak = before;
  {
    qor::Result<qor::json::Value> v = qor::json::Parse(line);
    if (!v.has_value()) {
      std::fprintf(stderr, "parse failed: %s\n", v.error().message().c_str());
      std::exit(1);
    }
  }
  return static_cast<double>(g_peak.load() - before);
}

void DecodeFigures(int runs) {
  constexpr size_t kMiB = 1 << 20;
  struct Shape {
    const char* name;
    std::string line;
    // Nesting to the reader's depth limit: a line of at most 60 KB whose
    // cost that limit bounds. Per level of a 2-byte "[]" the JSON library's
    // own parse state takes 8 bytes and the tree at least 8 more, so no tree
    // of values meets the ratio there.
    bool depth_bound = false;
  };
  const std::vector<Shape> shapes = {
      {"array of one-digit numbers", Repeat(
                                         "[", [](size_t) { return "0"; }, "]", 8 * kMiB)},
      {"array of numbers (1-7 digits)",
       Repeat(
           "[", [](size_t i) { return std::to_string(i * 7919 % 10000000); }, "]", 8 * kMiB)},
      {"array of decimals",
       Repeat(
           "[", [](size_t i) { return std::to_string(i) + ".25e-3"; }, "]", 8 * kMiB)},
      {"object of number members",
       Repeat(
           "{", [](size_t i) { return "\"k" + std::to_string(i) + "\":" + std::to_string(i); }, "}",
           8 * kMiB)},
      {"array of short strings", Repeat(
                                     "[", [](size_t) { return "\"ab\""; }, "]", 8 * kMiB)},
      {"array of 20-byte strings",
       Repeat(
           "[", [](size_t) { return "\"abcdefghijklmnopqrst\""; }, "]", 8 * kMiB)},
      {"array of empty arrays", Repeat(
                                    "[", [](size_t) { return "[]"; }, "]", 8 * kMiB)},
      {"array of one-element arrays", Repeat(
                                          "[", [](size_t) { return "[0]"; }, "]", 8 * kMiB)},
      {"array of 3-level chains", Repeat(
                                      "[", [](size_t) { return "[[[0]]]"; }, "]", 8 * kMiB)},
      {"array of number pairs", Repeat(
                                    "[", [](size_t) { return "[0,1]"; }, "]", 8 * kMiB)},
      {"array of small objects",
       Repeat(
           "[", [](size_t i) { return "{\"id\":" + std::to_string(i) + ",\"ok\":true}"; }, "]",
           8 * kMiB)},
      {"array of 5000-level nests", Repeat(
                                        "[", [](size_t) { return Nested("[", "0", "]", 5000); },
                                        "]", 8 * kMiB)},
      {"deepest arrays (10000 levels)", Nested("[", "0", "]", 10000), true},
      {"deepest objects (10000 levels)", Nested("{\"a\":", "0", "}", 10000), true},
      {"a check command",
       R"({"cmd":"check","action":"supervision","tool":"booker","agent_id":"ag","constraint":"rank",)"
       R"("scope":"trip-1","transaction_id":"tx","proposed":{"kind":"book","option":"a","fields":)"
       R"({"amount":100,"n":1}},"evidence":{"options":[{"id":"a","price":100,"is_direct":true},)"
       R"({"id":"b","price":200}],"requested_rank":1,"evidence_complete":true,"meta":)"
       R"({"observed_at_unix":1700000000}}})"},
  };
  std::printf(
      "decoding a line (peak heap bytes during json::Parse / line bytes; target <= %.0fx)\n",
      kDecodeTarget);
  for (const Shape& shape : shapes) {
    std::vector<double> ratios;
    double bytes = 0;
    for (int r = 0; r < runs; ++r) {
      bytes = DecodeCost(shape.line);
      ratios.push_back(bytes / static_cast<double>(shape.line.size()));
    }
    const Spread s = SpreadOf(ratios);
    std::printf("  %-31s %9zu bytes: %7.3fx (range %.3f-%.3f; %.1f MB)  %s\n", shape.name,
                shape.line.size(), s.median, s.min, s.max, bytes / 1e6,
                s.max <= kDecodeTarget ? Verdict(true)
                : shape.depth_bound    ? "over, bounded by the depth limit"
                                       : Verdict(false));
  }
}

long ResidentKiB(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

std::string CheckLine(long i) {
  return std::string(R"({"cmd":"check","action":"supervision","tool":"booker","agent_id":"ag",)") +
         R"("constraint":"rank","scope":"trip-)" + std::to_string(i) +
         R"(","transaction_id":"tx","proposed":{"kind":"book","option":"a","fields":)"
         R"({"amount":100,"n":1}},"evidence":{"options":[{"id":"a","price":100,"is_direct":true},)"
         R"({"id":"b","price":200}],"requested_rank":1,"evidence_complete":true,"meta":)"
         R"({"observed_at_unix":1700000000}}})"
         "\n";
}

// One session: the growth of resident memory per check between `first` and
// `first + more` checks.
double PerCheckBytes(const std::string& bridge, long first, long more) {
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  std::string arg0 = bridge;
  std::string arg1 = "--session";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QOR_AUTHZ_DIR=", 14) != 0) env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, bridge.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  close(from_child[1]);
  long replies = 0;
  long errors = 0;
  std::string head;
  std::vector<char> buf(1 << 16);
  // Sends lines [from, to) (line 0 is "start") and reads their replies.
  auto exchange = [&](long from, long to) {
    std::thread writer([&] {
      std::string batch;
      for (long i = from; i < to; ++i) {
        batch += i == 0 ? R"({"cmd":"start","run_id":"mem","supervision":"experimental"})"
                          "\n"
                        : CheckLine(i);
        if (batch.size() > (1 << 16) || i + 1 == to) {
          for (size_t off = 0; off < batch.size();) {
            ssize_t n = write(to_child[1], batch.data() + off, batch.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
          }
          batch.clear();
        }
      }
    });
    while (replies < to) {
      ssize_t n = read(from_child[0], buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t k = 0; k < n; ++k) {
        if (buf[static_cast<size_t>(k)] == '\n') {
          ++replies;
          errors += head.starts_with("{\"error\"");
          head.clear();
        } else if (head.size() < 8) {
          head.push_back(buf[static_cast<size_t>(k)]);
        }
      }
    }
    writer.join();
  };
  exchange(0, first + 1);
  const long before = ResidentKiB(pid);
  exchange(first + 1, first + more + 1);
  const long after = ResidentKiB(pid);
  close(to_child[1]);
  close(from_child[0]);
  waitpid(pid, nullptr, 0);
  if (errors != 0) std::printf("  (%ld error replies)\n", errors);
  return static_cast<double>(after - before) * 1024 / static_cast<double>(more);
}

void SessionFigures(const std::string& bridge, int runs) {
  constexpr long kFirst = 2000;
  constexpr long kMore = 20000;
  std::vector<double> per_check;
  for (int r = 0; r < runs; ++r) per_check.push_back(PerCheckBytes(bridge, kFirst, kMore));
  const Spread s = SpreadOf(per_check);
  std::printf(
      "session memory per check (resident growth over %ld checks after %ld; target <= %.0f "
      "bytes)\n  %.0f bytes per check (range %.0f-%.0f over %d runs)  %s\n",
      kMore, kFirst, kPerCheckTarget, s.median, s.min, s.max, runs,
      Verdict(s.median <= kPerCheckTarget));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s QOR_BRIDGE [RUNS]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  DecodeFigures(runs);
  SessionFigures(argv[1], runs);
  return 0;
}
