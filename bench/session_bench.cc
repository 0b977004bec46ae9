// Drives one `qor-bridge --session` process over pipes and reports throughput:
// start-check cycles and full check-consume-record cycles with the in-memory
// store, and full cycles with the durable store next to the cost of the file
// and directory flushes those cycles perform, measured in the same directory.
//
// Two ways of driving the process. "Pipelined": a writer thread sends every
// command ahead while the main thread drains the replies, so the figure is the
// throughput of the one process (the bridge still writes and flushes each reply
// with its own write(2)). "Lock-step": one command in flight at a time, the
// next sent only after the reply to the previous one has arrived, so the figure
// also holds both processes' wake-up latency. The CPU time the bridge spent
// (user + system, from wait4) is shown with each pipelined run.
//
// Usage: session_bench PATH/TO/qor-bridge [CYCLES] [DURABLE_CYCLES] [SCRATCH_DIR]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "authz/mem_store.h"
#include "authz/record.h"
#include "base/json/writer.h"

extern char** environ;

namespace {

constexpr double kCheckTarget = 50000;      // checks/s, start+check, in memory
constexpr double kCycleTarget = 30000;      // cycles/s, check+consume+record, in memory
constexpr double kDurableRatioLimit = 1.3;  // durable cycle / its flushes

constexpr char kEvidence[] =
    R"({"options":[{"id":"a","price":100,"is_direct":true},{"id":"b","price":200}],)"
    R"("requested_rank":1,"evidence_complete":true,"meta":{"observed_at_unix":1700000000}})";
constexpr char kAction[] = R"({"kind":"book","option":"a","fields":{"amount":100,"n":1}})";

std::string Check(int i) {
  return std::string(R"({"cmd":"check","action":"supervision","tool":"booker","agent_id":"ag",)") +
         R"("constraint":"rank","scope":"trip-)" + std::to_string(i) +
         R"(","transaction_id":"tx","proposed":)" + kAction + R"(,"evidence":)" + kEvidence + "}\n";
}

const char kStart[] = R"({"cmd":"start","run_id":"bench","supervision":"experimental"})"
                      "\n";

std::string StartCheckInput(int cycles) {
  std::string in;
  for (int i = 0; i < cycles; ++i) in += std::string(kStart) + Check(i % 1000);
  return in;
}

// Every 1000 cycles a new session, so the session's decision list stays bounded.
std::string FullCycleInput(int cycles) {
  std::string in;
  for (int i = 0; i < cycles; ++i) {
    if (i % 1000 == 0) in += kStart;
    const std::string of = "decision_" + std::string(i % 1000 + 1 < 100 ? "0" : "") +
                           std::string(i % 1000 + 1 < 10 ? "0" : "") + std::to_string(i % 1000 + 1);
    in += Check(i);
    in += R"({"cmd":"consume","of":")" + of + R"(","executed_action":)" + kAction + "}\n";
    in += R"({"cmd":"record","of":")" + of + R"(","executed_action":)" + kAction + "}\n";
  }
  return in;
}

struct Run {
  double seconds = 0;      // wall time from spawn to exit
  double cpu_seconds = 0;  // the bridge's user + system time
  double sys_seconds = 0;  // the system part of it
  long replies = 0;
  long errors = 0;
};

// Counts reply lines and error replies in the bytes read.
class ReplyCounter {
 public:
  void Feed(const char* p, size_t n, Run& run) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == '\n') {
        ++run.replies;
        if (head_ == kErr) ++run.errors;
        head_.clear();
      } else if (head_.size() < kErr.size()) {
        head_.push_back(p[i]);
      }
    }
  }

 private:
  const std::string kErr = "{\"error\"";
  std::string head_;  // the first bytes of the current reply line
};

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Runs the bridge with `input` on its standard input. Pipelined: a thread
// writes all input ahead. Lock-step: each line is written only after the
// replies to all earlier lines have been read.
Run Drive(const std::string& bridge, const std::string& input, const std::string& authz_dir,
          bool lockstep) {
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
  // Room for many commands ahead, so that the bridge seldom waits for input.
  if (!lockstep) fcntl(to_child[1], F_SETPIPE_SZ, 1 << 20);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QOR_AUTHZ_DIR=", 14) != 0) env_store.emplace_back(*e);
  }
  if (!authz_dir.empty()) env_store.push_back("QOR_AUTHZ_DIR=" + authz_dir);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  std::string arg0 = bridge;
  std::string arg1 = "--session";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, bridge.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  close(from_child[1]);
  auto write_all = [fd = to_child[1]](const char* p, size_t left) {
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  };
  Run run;
  ReplyCounter counter;
  std::vector<char> buf(1 << 16);
  if (lockstep) {
    size_t pos = 0;
    long sent = 0;
    bool open = true;
    while (open && pos < input.size()) {
      const size_t end = input.find('\n', pos) + 1;
      open = write_all(input.data() + pos, end - pos);
      pos = end;
      ++sent;
      while (open && run.replies < sent) {
        ssize_t n = read(from_child[0], buf.data(), buf.size());
        open = n > 0;
        if (open) counter.Feed(buf.data(), static_cast<size_t>(n), run);
      }
    }
    close(to_child[1]);
  } else {
    std::thread writer([&] {
      write_all(input.data(), input.size());
      close(to_child[1]);
    });
    for (;;) {
      ssize_t n = read(from_child[0], buf.data(), buf.size());
      if (n <= 0) break;
      counter.Feed(buf.data(), static_cast<size_t>(n), run);
    }
    writer.join();
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpu_seconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  run.sys_seconds = Seconds(usage.ru_stime);
  close(from_child[0]);
  return run;
}

void Flush(int fd) {
  if (fsync(fd) != 0) std::perror("fsync");
}

// The flushes of one durable check-consume-record cycle, without the bridge:
// three exclusive creates each flushed with their directory (record, claim and
// completion markers) and three appended audit lines, each flushed.
double FlushBaseline(const std::filesystem::path& dir, int cycles) {
  std::filesystem::create_directories(dir);
  const std::string line(900, 'a');
  auto t0 = std::chrono::steady_clock::now();
  int dfd = -1;
  for (int i = 0; i < cycles; ++i) {
    for (const char* suffix : {".json", ".consumed", ".completed"}) {
      std::string path = (dir / ("f" + std::to_string(i) + suffix)).string();
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, line.data(), 400) != 400) std::perror("create");
      Flush(fd);
      close(fd);
      dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      Flush(dfd);
      close(dfd);
      int afd =
          open((dir / "audit.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (write(afd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::perror("append");
      }
      Flush(afd);
      close(afd);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// An audit event text shaped like the bridge's: 22 members in key order,
// fingerprints in full, written with the JSON writer as the bridge writes it.
std::string BenchEvent(const qor::authz::Record& r, const char* event) {
  qor::json::Writer w;
  w.BeginObject();
  auto text = [&w](const char* key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  auto time = [&w](const char* key) {
    w.Key(key);
    w.Int(1700000000);
  };
  text("action_fingerprint", r.action_fp);
  text("agent_id", "value");
  text("auth_state", "value");
  text("authorization_id", r.id);
  text("constraint", "value");
  time("consumed_at");
  text("decision_id", "value");
  text("event", event);
  text("evidence_fingerprint", r.evidence_fp);
  text("evidence_provider_id", "value");
  text("evidence_ref", r.evidence_fp);
  text("evidence_request_fingerprint", "value");
  text("evidence_subject", "value");
  text("evidence_trust", "value");
  time("executed_at");
  time("issued_at");
  text("proposed_params_redacted", R"({"amount":100,"n":1})");
  text("run_id", "value");
  text("scope", "value");
  text("tool", "value");
  text("transaction_id", "value");
  text("verdict", "value");
  w.EndObject();
  return w.Finish().value();
}

// The in-memory store alone, in this process: per cycle Create, Consume and
// Complete of one authorization and three audit events (built and appended),
// a new store every 1000 cycles as the sessions above. Returns cycles/s.
double MemStoreCycles(int cycles) {
  std::vector<qor::authz::Record> records;
  for (int i = 0; i < 1000; ++i) {
    qor::authz::Record r;
    r.transaction = "tx";
    r.scope = "trip-" + std::to_string(i);
    r.constraint = "rank";
    r.action_fp = "sha256:" + std::string(64, 'a');
    r.evidence_fp = "sha256:" + std::string(64, 'b');
    r.run_id = "bench";
    r.issued_at = 1700000000;
    r.id = qor::authz::ID(r.namespace_, r.transaction, r.scope, r.constraint, r.action_fp,
                          r.evidence_fp);
    records.push_back(std::move(r));
  }
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<qor::authz::MemStore> store;
  long failures = 0;
  for (int i = 0; i < cycles; ++i) {
    if (i % 1000 == 0) store = qor::authz::NewMemStore();
    const qor::authz::Record& r = records[static_cast<size_t>(i % 1000)];
    failures += !store->Create(r).has_value();
    failures += !store->AppendAudit(BenchEvent(r, "issued")).has_value();
    failures += !store->Consume(r.id, 1700000001).has_value();
    failures += !store->AppendAudit(BenchEvent(r, "consumed")).has_value();
    failures += !store->Complete(r.id, 1700000002).has_value();
    failures += !store->AppendAudit(BenchEvent(r, "completed")).has_value();
  }
  store.reset();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failures != 0) std::printf("  (%ld store operations failed)\n", failures);
  return cycles / s;
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s QOR_BRIDGE [CYCLES] [DURABLE_CYCLES] [SCRATCH_DIR]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a bridge that died shows as missing replies
  const std::string bridge = argv[1];
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int durable = argc > 3 ? std::atoi(argv[3]) : 300;
  const std::filesystem::path scratch = argc > 4
                                            ? std::filesystem::path(argv[4])
                                            : std::filesystem::temp_directory_path() /
                                                  ("qor-session-bench-" + std::to_string(getpid()));
  const int lockstep_cycles = cycles / 5 > 0 ? cycles / 5 : 1;

  std::printf("qor-bridge --session over pipes, in-memory store\n");
  std::printf("pipelined (commands written ahead, replies drained; one write(2) per reply):\n");
  Run sc = Drive(bridge, StartCheckInput(cycles), "", false);
  const double checks = cycles / sc.seconds;
  std::printf(
      "  start+check:          %7d checks in %.3f s = %6.0f checks/s  (target >= %.0f: %s)\n"
      "                        bridge CPU %.3f s (%.3f s system) = %.0f checks per CPU-second; "
      "%ld replies, %ld errors\n",
      cycles, sc.seconds, checks, kCheckTarget, Verdict(checks >= kCheckTarget), sc.cpu_seconds,
      sc.sys_seconds, cycles / sc.cpu_seconds, sc.replies, sc.errors);
  Run full = Drive(bridge, FullCycleInput(cycles), "", false);
  const double cycle_rate = cycles / full.seconds;
  std::printf(
      "  check+consume+record: %7d cycles in %.3f s = %6.0f cycles/s  (target >= %.0f: %s)\n"
      "                        bridge CPU %.3f s (%.3f s system) = %.0f cycles per CPU-second; "
      "%ld replies, %ld errors\n",
      cycles, full.seconds, cycle_rate, kCycleTarget, Verdict(cycle_rate >= kCycleTarget),
      full.cpu_seconds, full.sys_seconds, cycles / full.cpu_seconds, full.replies, full.errors);

  std::printf("lock-step (one command in flight; includes both processes' wake-ups):\n");
  Run sc_ls = Drive(bridge, StartCheckInput(lockstep_cycles), "", true);
  std::printf(
      "  start+check:          %7d checks in %.3f s = %6.0f checks/s (%.1f us per check, bridge "
      "CPU %.1f us)\n",
      lockstep_cycles, sc_ls.seconds, lockstep_cycles / sc_ls.seconds,
      sc_ls.seconds * 1e6 / lockstep_cycles, sc_ls.cpu_seconds * 1e6 / lockstep_cycles);
  Run full_ls = Drive(bridge, FullCycleInput(lockstep_cycles), "", true);
  std::printf(
      "  check+consume+record: %7d cycles in %.3f s = %6.0f cycles/s (%.1f us per cycle, bridge "
      "CPU %.1f us)\n",
      lockstep_cycles, full_ls.seconds, lockstep_cycles / full_ls.seconds,
      full_ls.seconds * 1e6 / lockstep_cycles, full_ls.cpu_seconds * 1e6 / lockstep_cycles);

  std::printf("in-memory store alone, in process (create+consume+complete, 3 audit events):\n");
  std::printf("  %.0f cycles/s\n", MemStoreCycles(cycles));

  std::filesystem::remove_all(scratch);
  Run disk = Drive(bridge, FullCycleInput(durable), (scratch / "authz").string(), false);
  const double flush = FlushBaseline(scratch / "flush", durable);
  const double ratio = disk.seconds / flush;
  std::printf(
      "durable store (QOR_AUTHZ_DIR), pipelined:\n"
      "  check+consume+record: %d cycles in %.3f s = %.1f us/cycle (%ld errors)\n"
      "  flushes alone (3 create+fsync+dir fsync, 3 append+fsync): %.1f us/cycle\n"
      "  durable cycle / flushes = %.2f  (limit <= %.2f: %s)\n",
      durable, disk.seconds, disk.seconds * 1e6 / durable, disk.errors, flush * 1e6 / durable,
      ratio, kDurableRatioLimit, Verdict(ratio <= kDurableRatioLimit));
  std::filesystem::remove_all(scratch);
  return 0;
}
