// Authorization store costs. The durable store's Create+Consume+Complete is
// compared with a hand-written baseline doing the same three exclusive file
// creations with file and directory flushes; the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "authz/file_store.h"
#include "authz/mem_store.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace {

using qor::authz::Record;

// A fresh directory under QOR_BENCH_DIR, TMPDIR or /tmp, removed at scope end.
class ScratchDir {
 public:
  // The base directory falls back from QOR_BENCH_DIR to TMPDIR to /tmp, skipping unset or empty
  // values. mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated
  // copy of the template. When mkdtemp fails, path_ stays empty.
  ScratchDir() {
    const char* base = std::getenv("QOR_BENCH_DIR");
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-authz-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  // Filesystem errors go into ec instead of being thrown, so tearing down a benchmark never throws
  // from here.
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Only the transaction depends on n, so each n gives a different input to ID while every other
// field stays fixed.
Record MakeRecord(int64_t n) {
  Record r;
  r.namespace_ = "bench";
  r.transaction = "tx-" + std::to_string(n);
  r.scope = "booking";
  r.constraint = "cheapest";
  r.action_fp = "sha256:" + std::string(64, 'a');
  r.evidence_fp = "sha256:" + std::string(64, 'b');
  r.run_id = "ext-run-1700000000000000000";
  r.decision_id = "decision_001";
  r.issued_at = 1700000000;
  r.id = qor::authz::ID(r.namespace_, r.transaction, r.scope, r.constraint, r.action_fp,
                        r.evidence_fp);
  return r;
}

// n grows every iteration, so Create always receives a transaction this store has not seen before.
void BM_FileStoreLifecycle(benchmark::State& state) {
  ScratchDir dir;
  auto opened = qor::authz::OpenFileStore(dir.path() + "/store", qor::platform::RealClock(),
                                          qor::platform::SystemRandom());
  if (!opened.has_value()) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  qor::authz::FileStore& store = *opened.value();
  int64_t n = 0;
  for (auto _ : state) {
    Record r = MakeRecord(n++);
    // The && chain short-circuits: Consume runs only after a successful Create, and Complete only
    // after a successful Consume. SkipWithError does not leave the loop, so the break is what
    // stops the timing.
    bool ok = store.Create(r).has_value() && store.Consume(r.id, 1700000001).has_value() &&
              store.Complete(r.id, 1700000002).has_value();
    if (!ok) {
      state.SkipWithError("store operation failed");
      break;
    }
  }
}

// One exclusive creation with the same durability steps, written by hand.
bool CreateSynced(const std::string& dir, const std::string& name, const std::string& data) {
  // O_EXCL makes creation fail when the name already exists, like an exclusive create. The file
  // fsync followed by the directory fsync flushes both the contents and the new directory entry.
  int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok =
      write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
  // close is attempted even when the write or fsync failed, so the descriptor is always released;
  // its result is folded into ok.
  ok = close(fd) == 0 && ok;
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  ok = fsync(dfd) == 0 && ok;
  close(dfd);
  return ok;
}

// Each iteration makes three new files under a fresh name, with a 420-byte record and two short
// timestamps, one file per store step.
void BM_BaselineExclusiveCreates(benchmark::State& state) {
  ScratchDir dir;
  const std::string record(420, 'x');
  int64_t n = 0;
  for (auto _ : state) {
    const std::string name = "qor-authz-" + std::to_string(n++);
    bool ok = CreateSynced(dir.path(), name + ".json", record) &&
              CreateSynced(dir.path(), name + ".consumed", "1700000001") &&
              CreateSynced(dir.path(), name + ".completed", "1700000002");
    if (!ok) {
      state.SkipWithError("baseline file operation failed");
      break;
    }
  }
}

// The 4096 records are built before timing starts. When they run out, a new empty store replaces
// the old one while timing is paused, so Create never meets an id it already holds.
void BM_MemStoreLifecycle(benchmark::State& state) {
  auto store = qor::authz::NewMemStore();
  std::vector<Record> records;
  for (int64_t i = 0; i < 4096; ++i) records.push_back(MakeRecord(i));
  size_t i = 0;
  for (auto _ : state) {
    if (i == records.size()) {  // start over with an empty store
      state.PauseTiming();
      store = qor::authz::NewMemStore();
      i = 0;
      state.ResumeTiming();
    }
    const Record& r = records[i++];
    benchmark::DoNotOptimize(store->Create(r));
    benchmark::DoNotOptimize(store->Consume(r.id, 1));
    benchmark::DoNotOptimize(store->Complete(r.id, 2));
  }
  // Three store calls per iteration, so 1000 iterations report 3000 items.
  state.SetItemsProcessed(state.iterations() * 3);  // items/s = store operations per second
}

void BM_MemStoreGet(benchmark::State& state) {
  qor::authz::MemStore store;
  std::vector<Record> records;
  for (int64_t i = 0; i < 1024; ++i) {
    records.push_back(MakeRecord(i));
    (void)store.Create(records.back());
  }
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index to 0..1023; for example, i=1024 reads record 0. Every Get therefore
    // looks up an id created before the loop.
    benchmark::DoNotOptimize(store.Get(records[i++ & 1023].id));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MemStoreIncrRetry(benchmark::State& state) {
  qor::authz::MemStore store;
  // The key is the same every iteration, so the store keeps counting up on one entry.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        store.IncrRetry("tx-1\x1f"
                        "cheapest"));
  state.SetItemsProcessed(state.iterations());
}

// Flush latency drifts with the disk's other traffic: many short repetitions,
// interleaved at random (see main), compared by their medians.
BENCHMARK(BM_FileStoreLifecycle)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(8);
BENCHMARK(BM_BaselineExclusiveCreates)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(8);
BENCHMARK(BM_MemStoreLifecycle);
BENCHMARK(BM_MemStoreGet);
BENCHMARK(BM_MemStoreIncrRetry);

// Keeps the per-repetition times of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only per-repetition iteration runs without errors are kept; aggregate rows such as mean
      // and median are skipped. Both benchmarks use microseconds, so their ratio has no unit.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // For an even count this takes the upper middle: with 8 sorted times it returns index 4. It
  // returns 0 when nothing was recorded, and main uses that 0 to skip the ratio.
  double Median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleave repetitions of different benchmarks unless told otherwise.
  std::vector<char*> args(argv, argv + argc);
  // The flag goes right after the program name, ahead of the user's own arguments. The string must
  // outlive args, which points into it.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  // Initialize consumes the flags it recognises and lowers argc, so only unknown arguments remain
  // to be reported.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double store = reporter.Median("BM_FileStoreLifecycle");
  double base = reporter.Median("BM_BaselineExclusiveCreates");
  // The ratio needs both medians; a benchmark that was filtered out or errored has 0. For example,
  // 130 µs against 100 µs prints 1.300.
  if (store > 0 && base > 0) {
    std::printf(
        "durable Create+Consume+Complete / hand-written exclusive creates: %.3f (target <= 1.3)\n",
        store / base);
  }
  return 0;
}
