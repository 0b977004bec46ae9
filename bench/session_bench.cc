// Drives `qor-bridge --session` processes over pipes and reports throughput:
// start-check pairs and full check-consume-record cycles with the in-memory
// store, and full cycles with the durable store next to the cost of the file
// and directory flushes those cycles perform, measured on the same file system.
// Every figure is the median of several rounds, printed with its range and,
// where there is one, its target.
//
// Two ways of driving the process. "Pipelined": a writer thread sends every
// command ahead while the main thread drains the replies, so the figure is the
// throughput of the one process. "Lock-step": one command in flight at a
// time, the next sent only after the reply to the previous one has arrived,
// so the figure also holds both processes' wake-up latency. The CPU time the
// bridge spent (user + system, from wait4) is shown with the pipelined runs.
// The durable rounds keep one session each and alternate a few of its cycles
// with the flushes of as many cycles alone, so that the ratio of each pair is
// taken over the same few milliseconds of the disk's behaviour.
//
// Usage: session_bench PATH/TO/qor-bridge [CYCLES] [DURABLE_CYCLES] [SCRATCH_DIR] [ROUNDS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "spread.h"

extern char** environ;

namespace {

constexpr double kCheckTarget = 80000;       // start+check pairs/s, in memory
constexpr double kCycleTarget = 45000;       // check+consume+record cycles/s, in memory
constexpr double kDurableRatioLimit = 1.15;  // durable cycle / its flushes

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

// The commands of cycle i of a full-cycle run: check, consume and record,
// preceded by a start every 1000 cycles, so the session's decision list stays
// bounded.
std::string CycleInput(int i) {
  std::string in;
  if (i % 1000 == 0) in += kStart;
  const std::string of = "decision_" + std::string(i % 1000 + 1 < 100 ? "0" : "") +
                         std::string(i % 1000 + 1 < 10 ? "0" : "") + std::to_string(i % 1000 + 1);
  in += Check(i);
  in += R"({"cmd":"consume","of":")" + of + R"(","executed_action":)" + kAction + "}\n";
  in += R"({"cmd":"record","of":")" + of + R"(","executed_action":)" + kAction + "}\n";
  return in;
}

// The replies CycleInput(i) gets.
long CycleReplies(int i) { return i % 1000 == 0 ? 4 : 3; }

std::string FullCycleInput(int cycles) {
  std::string in;
  for (int i = 0; i < cycles; ++i) in += CycleInput(i);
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

// Starts `bridge --session` with pipes on its standard input and output
// (to_child[1] and from_child[0] are the parent's ends) and QOR_AUTHZ_DIR set
// to authz_dir, or unset when that is empty; a non-zero pipe_size enlarges the
// input pipe.
pid_t Spawn(const std::string& bridge, const std::string& authz_dir, int pipe_size, int to_child[2],
            int from_child[2]) {
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
  if (pipe_size != 0) fcntl(to_child[1], F_SETPIPE_SZ, pipe_size);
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
  pid_t pid;
  if (posix_spawn(&pid, bridge.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  close(from_child[1]);
  return pid;
}

// Runs the bridge with `input` on its standard input. Pipelined: a thread
// writes all input ahead. Lock-step: each line is written only after the
// replies to all earlier lines have been read.
Run Drive(const std::string& bridge, const std::string& input, const std::string& authz_dir,
          bool lockstep) {
  int to_child[2];
  int from_child[2];
  auto t0 = std::chrono::steady_clock::now();
  // Room for many commands ahead, so that the bridge seldom waits for input.
  const pid_t pid = Spawn(bridge, authz_dir, lockstep ? 0 : 1 << 20, to_child, from_child);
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

// The flushes of durable check-consume-record cycles first..first+cycles-1,
// without the bridge, in dir: per cycle three new files (record, claim and
// completion markers) each published as the store publishes a file -- written
// without a name and flushed, linked to its name and flushed again (its link
// count), then the directory flushed -- and three lines appended to a log,
// each flushed. That is the number and kind of flushes the bridge's cycle
// performs. Returns the seconds taken.
double FlushBaseline(const std::filesystem::path& dir, int first, int cycles) {
  const std::string line(900, 'a');
  const std::string log = (dir / "audit.jsonl").string();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = first; i < first + cycles; ++i) {
    for (const char* suffix : {".json", ".consumed", ".completed"}) {
      std::string path = (dir / ("f" + std::to_string(i) + suffix)).string();
      int fd = open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
      const bool unnamed = fd >= 0;
      if (!unnamed) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, line.data(), 400) != 400) std::perror("create");
      Flush(fd);
      if (unnamed) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, link.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          std::perror("link");
        }
      }
      Flush(fd);
      close(fd);
      int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      Flush(dfd);
      close(dfd);
      int afd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (write(afd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::perror("append");
      }
      Flush(afd);
      close(afd);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One bridge session on a durable store, sent a few commands at a time: each
// exchange writes its commands at once and waits for all their replies.
class DurableSession {
 public:
  DurableSession(const std::string& bridge, const std::string& authz_dir)
      : pid_(Spawn(bridge, authz_dir, 0, to_child_, from_child_)) {}
  DurableSession(const DurableSession&) = delete;
  DurableSession& operator=(const DurableSession&) = delete;
  ~DurableSession() {
    close(to_child_[1]);
    while (read(from_child_[0], buf_.data(), buf_.size()) > 0) {
    }
    close(from_child_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // Sends the commands and returns the seconds until `replies` more replies
  // have arrived, or a negative number when the bridge went away.
  double Exchange(const std::string& commands, long replies) {
    auto t0 = std::chrono::steady_clock::now();
    const long want = run_.replies + replies;
    for (size_t done = 0; done < commands.size();) {
      ssize_t n = write(to_child_[1], commands.data() + done, commands.size() - done);
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    while (run_.replies < want) {
      ssize_t n = read(from_child_[0], buf_.data(), buf_.size());
      if (n <= 0) return -1;
      counter_.Feed(buf_.data(), static_cast<size_t>(n), run_);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  long errors() const { return run_.errors; }

 private:
  int to_child_[2];
  int from_child_[2];
  pid_t pid_;
  Run run_;
  ReplyCounter counter_;
  std::vector<char> buf_ = std::vector<char>(1 << 16);
};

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

using qor::bench::Spread;
using qor::bench::SpreadOf;
using qor::bench::Verdict;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s QOR_BRIDGE [CYCLES] [DURABLE_CYCLES] [SCRATCH_DIR] [ROUNDS]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a bridge that died shows as missing replies
  const std::string bridge = argv[1];
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int durable = argc > 3 ? std::atoi(argv[3]) : 400;
  const std::filesystem::path scratch = argc > 4 && argv[4][0] != '\0'
                                            ? std::filesystem::path(argv[4])
                                            : std::filesystem::temp_directory_path() /
                                                  ("qor-session-bench-" + std::to_string(getpid()));
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 5;
  const int lockstep_cycles = cycles / 10 > 0 ? cycles / 10 : 1;

  std::printf("qor-bridge --session over pipes, in-memory store; %d rounds, median [min-max]\n",
              rounds);
  const std::string start_check = StartCheckInput(cycles);
  const std::string full_cycles = FullCycleInput(cycles);
  std::vector<double> checks, cycle_rates, check_cpu, cycle_cpu;
  long errors = 0, missing = 0;
  for (int r = 0; r < rounds; ++r) {
    Run sc = Drive(bridge, start_check, "", false);
    checks.push_back(cycles / sc.seconds);
    check_cpu.push_back(sc.cpu_seconds * 1e6 / cycles);
    Run full = Drive(bridge, full_cycles, "", false);
    cycle_rates.push_back(cycles / full.seconds);
    cycle_cpu.push_back(full.cpu_seconds * 1e6 / cycles);
    errors += sc.errors + full.errors;
    missing += (2L * cycles - sc.replies) + (3L * cycles + (cycles + 999) / 1000 - full.replies);
  }
  const Spread c = SpreadOf(checks), f = SpreadOf(cycle_rates);
  const Spread ccpu = SpreadOf(check_cpu), fcpu = SpreadOf(cycle_cpu);
  std::printf("pipelined (all commands written ahead, replies drained), %d per run:\n", cycles);
  std::printf("  start+check pairs/s:         %7.0f [%.0f-%.0f]  target >= %.0f: %s\n", c.median,
              c.min, c.max, kCheckTarget, Verdict(c.median >= kCheckTarget));
  std::printf("                               bridge CPU %.1f us per pair\n", ccpu.median);
  std::printf("  check+consume+record cycles/s: %5.0f [%.0f-%.0f]  target >= %.0f: %s\n", f.median,
              f.min, f.max, kCycleTarget, Verdict(f.median >= kCycleTarget));
  std::printf("                               bridge CPU %.1f us per cycle\n", fcpu.median);
  if (errors != 0 || missing != 0) {
    std::printf("  (%ld error replies, %ld replies missing)\n", errors, missing);
  }

  std::printf("lock-step (one command in flight; includes both processes' wake-ups), %d per run:\n",
              lockstep_cycles);
  const std::string ls_start_check = StartCheckInput(lockstep_cycles);
  const std::string ls_full = FullCycleInput(lockstep_cycles);
  std::vector<double> ls_check_us, ls_cycle_us;
  for (int r = 0; r < rounds; ++r) {
    Run sc = Drive(bridge, ls_start_check, "", true);
    ls_check_us.push_back(sc.seconds * 1e6 / lockstep_cycles);
    Run full = Drive(bridge, ls_full, "", true);
    ls_cycle_us.push_back(full.seconds * 1e6 / lockstep_cycles);
  }
  const Spread lc = SpreadOf(ls_check_us), lf = SpreadOf(ls_cycle_us);
  std::printf("  start+check:          %6.1f us per pair [%.1f-%.1f] (2 round trips)\n", lc.median,
              lc.min, lc.max);
  std::printf("  check+consume+record: %6.1f us per cycle [%.1f-%.1f] (3 round trips)\n", lf.median,
              lf.min, lf.max);

  std::printf("in-memory store alone, in process (create+consume+complete, 3 audit events):\n");
  std::printf("  %.0f cycles/s\n", MemStoreCycles(cycles));

  // Each round starts a bridge on a fresh store directory and alternates
  // between sending it kDurableChunk cycles and performing the flushes of as
  // many cycles in a directory beside it, on the same file system, so that
  // both see the disk in the same state; the pairs' order alternates too. The
  // first chunk of each side (opening the store, creating the logs) is not
  // timed. The ratio is the median over all pairs, the range that of the
  // rounds' own medians.
  constexpr int kDurableChunk = 4;
  const int pairs = std::max(1, durable / kDurableChunk);
  std::vector<double> all_ratios, round_ratios, disk_us, flush_us;
  long disk_errors = 0, lost = 0;
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch / "flush");
    std::vector<double> ratios;
    double disk_total = 0, flush_total = 0;
    {
      DurableSession session(bridge, (scratch / "authz").string());
      auto send = [&](int first) {
        std::string in;
        long replies = 0;
        for (int i = first; i < first + kDurableChunk; ++i) {
          in += CycleInput(i);
          replies += CycleReplies(i);
        }
        return session.Exchange(in, replies);
      };
      bool alive = send(0) >= 0;
      FlushBaseline(scratch / "flush", 0, kDurableChunk);
      for (int p = 1; alive && p <= pairs; ++p) {
        const int first = p * kDurableChunk;
        double disk = 0, flush = 0;
        if (p % 2 == 0) {
          disk = send(first);
          flush = FlushBaseline(scratch / "flush", first, kDurableChunk);
        } else {
          flush = FlushBaseline(scratch / "flush", first, kDurableChunk);
          disk = send(first);
        }
        alive = disk >= 0;
        if (!alive) break;
        ratios.push_back(disk / flush);
        disk_total += disk;
        flush_total += flush;
      }
      if (!alive) ++lost;
      disk_errors += session.errors();
    }
    if (ratios.empty()) continue;
    all_ratios.insert(all_ratios.end(), ratios.begin(), ratios.end());
    round_ratios.push_back(SpreadOf(ratios).median);
    const double n = static_cast<double>(ratios.size()) * kDurableChunk;
    disk_us.push_back(disk_total * 1e6 / n);
    flush_us.push_back(flush_total * 1e6 / n);
  }
  std::filesystem::remove_all(scratch);
  std::printf(
      "durable store (QOR_AUTHZ_DIR), %d cycles per round, bridge and flushes alternating every "
      "%d cycles:\n",
      pairs * kDurableChunk, kDurableChunk);
  if (all_ratios.empty()) {
    std::printf("  the bridge went away before any durable cycle completed\n");
    return 1;
  }
  const Spread du = SpreadOf(disk_us), fu = SpreadOf(flush_us);
  const Spread rounds_ratio = SpreadOf(round_ratios);
  const double ratio = SpreadOf(all_ratios).median;
  std::printf("  check+consume+record: %.1f us/cycle [%.1f-%.1f]", du.median, du.min, du.max);
  if (disk_errors != 0) std::printf(" (%ld error replies)", disk_errors);
  if (lost != 0) std::printf(" (the bridge went away in %ld rounds)", lost);
  std::printf(
      "\n  flushes alone (3 x (new file+fsync, link+fsync, dir fsync), 3 x (append+fsync)): %.1f "
      "us/cycle [%.1f-%.1f]\n"
      "  durable cycle / flushes: %.2f [rounds %.2f-%.2f]  target <= %.2f: %s\n",
      fu.median, fu.min, fu.max, ratio, rounds_ratio.min, rounds_ratio.max, kDurableRatioLimit,
      Verdict(ratio <= kDurableRatioLimit));
  return 0;
}
