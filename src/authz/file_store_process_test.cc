// Races across threads and processes, and crash consistency under SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "authz/file_store.h"
#include "authz/test_util.h"
#include "base/json/reader.h"
#include "base/sha256.h"
#include "testing/fake_clock.h"

namespace qor::authz {
namespace {

using testutil::List;
using testutil::ReadText;
using testutil::SampleRecord;

testing::FakeClock& Clock() {
  static testing::FakeClock clock;
  return clock;
}

std::unique_ptr<FileStore> MustOpen(const std::string& dir) {
  auto s = OpenFileStore(dir, Clock(), platform::SystemRandom());
  return s.has_value() ? std::move(s).value() : nullptr;
}

// Runs fn(i) in n child processes released together; returns their exit codes
// (-1 for a child that did not exit normally). Children use only async-safe
// exits and never touch the test framework.
std::vector<int> RaceProcesses(int n, const std::function<int(int)>& fn) {
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(fn(i));
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // releases every child at once
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

// 0: success; 1: the expected losing condition; 2: anything else.
int Outcome(const Status& st, const Condition& loser) {
  if (st.has_value()) return 0;
  return st.error().Is(loser) ? 1 : 2;
}
template <typename T>
int Outcome(const Result<T>& r, const Condition& loser) {
  if (r.has_value()) return 0;
  return r.error().Is(loser) ? 1 : 2;
}

TEST(FileStoreRaceTest, ProcessesClaimAndCompleteExactlyOnce) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Sub("store");
  auto store = MustOpen(dir);
  ASSERT_NE(store, nullptr);
  const Record r = SampleRecord();
  ASSERT_TRUE(store->Create(r).has_value());
  constexpr int kProcs = 6;

  std::vector<int> consume = RaceProcesses(kProcs, [&](int i) {
    auto s = MustOpen(dir);
    return s ? Outcome(s->Consume(r.id, 1000 + i), kAlreadyConsumed) : 3;
  });
  ASSERT_EQ(consume.size(), size_t{kProcs});
  EXPECT_EQ(std::count(consume.begin(), consume.end(), 0), 1);
  EXPECT_EQ(std::count(consume.begin(), consume.end(), 1), kProcs - 1);
  const int winner =
      static_cast<int>(std::find(consume.begin(), consume.end(), 0) - consume.begin());
  EXPECT_EQ(ReadText(dir + "/" + r.id + ".consumed"), std::to_string(1000 + winner));

  std::vector<int> complete = RaceProcesses(kProcs, [&](int i) {
    auto s = MustOpen(dir);
    return s ? Outcome(s->Complete(r.id, 2000 + i), kStateConflict) : 3;
  });
  EXPECT_EQ(std::count(complete.begin(), complete.end(), 0), 1);
  EXPECT_EQ(std::count(complete.begin(), complete.end(), 1), kProcs - 1);
  Result<Record> got = store->Get(r.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->state, "COMPLETED");
  EXPECT_EQ(got->consumed_at, 1000 + winner);
}

TEST(FileStoreRaceTest, ProcessesAddOneRetryMarkerEach) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Sub("store");
  auto store = MustOpen(dir);
  ASSERT_NE(store, nullptr);
  constexpr int kProcs = 4;
  constexpr int kEach = 15;
  std::vector<int> codes = RaceProcesses(kProcs, [&](int) {
    auto s = MustOpen(dir);
    if (!s) return 3;
    int64_t last = 0;
    for (int k = 1; k <= kEach; ++k) {
      Result<int64_t> n = s->IncrRetry(
          "tx\x1f"
          "c");
      // The count includes other processes' markers, so it is at least our own.
      if (!n.has_value() || n.value() < k || n.value() <= last) return 2;
      last = n.value();
    }
    return 0;
  });
  EXPECT_EQ(codes, std::vector<int>(kProcs, 0));
  EXPECT_EQ(store
                ->RetryCount("tx\x1f"
                             "c")
                .value(),
            kProcs * kEach);
  EXPECT_EQ(List(dir + "/retry/" +
                 Sha256Hex("tx\x1f"
                           "c")
                     .substr(0, 32))
                .size(),
            size_t{kProcs * kEach});
}

TEST(FileStoreRaceTest, ThreadsClaimCompleteAndCountExactlyOnce) {
  testutil::TempDir tmp;
  auto store = MustOpen(tmp.Sub("store"));
  ASSERT_NE(store, nullptr);
  const Record r = SampleRecord();
  ASSERT_TRUE(store->Create(r).has_value());
  constexpr int kThreads = 8;
  auto race = [&](const std::function<int(int)>& fn) {
    std::atomic<bool> go{false};
    std::vector<int> codes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        codes[static_cast<size_t>(i)] = fn(i);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    return codes;
  };
  std::vector<int> created =
      race([&](int) { return Outcome(store->Create(r), kIdentityMismatch); });
  EXPECT_EQ(created, std::vector<int>(kThreads, 0));
  std::vector<int> consumed =
      race([&](int i) { return Outcome(store->Consume(r.id, i), kAlreadyConsumed); });
  EXPECT_EQ(std::count(consumed.begin(), consumed.end(), 0), 1);
  EXPECT_EQ(std::count(consumed.begin(), consumed.end(), 1), kThreads - 1);
  std::vector<int> completed =
      race([&](int i) { return Outcome(store->Complete(r.id, i), kStateConflict); });
  EXPECT_EQ(std::count(completed.begin(), completed.end(), 0), 1);
  EXPECT_EQ(std::count(completed.begin(), completed.end(), 1), kThreads - 1);
  std::vector<int> counts = race([&](int) {
    Result<int64_t> n = store->IncrRetry("k");
    return n.has_value() ? static_cast<int>(n.value()) : -1;
  });
  std::sort(counts.begin(), counts.end());
  std::vector<int> want(kThreads);
  for (int i = 0; i < kThreads; ++i) want[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(counts, want);  // serialized within the process: each count once
}

// The child's journal of operations that reported success.
struct JournalEntry {
  char op;  // 'O' open, 'C' create, 'U' consume, 'D' complete, 'R' retry, 'A' audit
  int32_t index;
  int64_t value;
};

Record CrashRecord(int i) {
  Record r = SampleRecord("crash-" + std::to_string(i));
  return r;
}

[[noreturn]] void CrashWorkload(const std::string& dir, int journal_fd) {
  auto journal = [journal_fd](char op, int32_t index, int64_t value) {
    JournalEntry e{op, index, value};
    if (write(journal_fd, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) _exit(4);
  };
  auto opened = OpenFileStore(dir, Clock(), platform::SystemRandom());
  if (!opened.has_value()) _exit(3);
  FileStore& s = *opened.value();
  journal('O', 0, 0);
  for (int32_t i = 0; i < 100000; ++i) {
    const Record r = CrashRecord(i);
    if (s.Create(r).has_value()) journal('C', i, 0);
    if (s.Consume(r.id, 1000 + i).has_value()) journal('U', i, 0);
    if (i % 3 != 0 && s.Complete(r.id, 2000 + i).has_value()) journal('D', i, 0);
    if (i % 2 == 0) {
      Result<int64_t> n = s.IncrRetry("crash-key");
      if (n.has_value()) journal('R', i, n.value());
    }
    if (s.AppendAudit(R"({"event":"issued","seq":)" + std::to_string(i) + "}").has_value()) {
      journal('A', i, 0);
    }
  }
  _exit(0);
}

// Kills a writer at random points; afterwards every authorization reads as a
// valid state or as damaged, none can be claimed twice, and every operation
// that reported success is visible.
TEST(FileStoreCrashTest, SigkillNeverLosesReportedOperationsOrAllowsASecondClaim) {
  // A killed process leaves its writes in the page cache, so memory-backed
  // storage shows the same outcomes while its cheap flushes let a few seconds
  // cover many kill points.
  struct stat shm;
  const char* base =
      stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0
          ? "/dev/shm"
          : nullptr;
  std::mt19937 rng(20240611);
  constexpr int kTrials = 120;
  int damaged_seen = 0;
  int scale = 1;
  int trials_with_progress = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    testutil::TempDir tmp(base);
    const std::string dir = tmp.Sub("store");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Grow the pipe so the writer never blocks on its journal before the kill.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      CrashWorkload(dir, fds[1]);
    }
    close(fds[1]);
    // Kill anywhere from start-up to a few hundred operations in.
    const int max_us = (100 + (trial % 12) * 400) * scale;
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<JournalEntry> entries;
    JournalEntry e;
    for (;;) {
      ssize_t n = read(fds[0], &e, sizeof e);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof e)) break;
      entries.push_back(e);
    }
    close(fds[0]);

    std::set<std::pair<char, int32_t>> ok;
    int64_t retry_reported = 0;
    int32_t audits_reported = 0;
    int32_t max_index = -1;
    for (const JournalEntry& j : entries) {
      ok.insert({j.op, j.index});
      if (j.op == 'R') retry_reported = std::max(retry_reported, j.value);
      if (j.op == 'A') ++audits_reported;
      max_index = std::max(max_index, j.index);
    }
    if (max_index > 0) ++trials_with_progress;
    // On a slow machine, stretch the delays until kills land past start-up.
    if (max_index <= 0 && trial % 12 >= 6 && scale < 16) scale *= 2;

    auto opened = OpenFileStore(dir, Clock(), platform::SystemRandom());
    if (!opened.has_value()) {
      // Killed during the first open: an empty SCHEMA needs an operator.
      EXPECT_FALSE(ok.count({'O', 0}));
      EXPECT_TRUE(opened.error().Is(kIncompatibleSchema)) << opened.error().message();
      continue;
    }
    FileStore& s = *opened.value();
    for (int32_t i = 0; i <= max_index + 1; ++i) {
      SCOPED_TRACE("authorization " + std::to_string(i));
      const Record r = CrashRecord(i);
      Result<Record> got = s.Get(r.id);
      if (!got.has_value()) {
        const Error& err = got.error();
        EXPECT_TRUE(err.Is(kNotFound) || err.Is(kCorrupt) || err.Is(kIncompatibleSchema))
            << err.message();
        EXPECT_FALSE(ok.count({'C', i})) << err.message();
        if (err.Is(kCorrupt)) ++damaged_seen;
        EXPECT_FALSE(s.Consume(r.id, 1).has_value());  // damaged or absent: never claimable
        continue;
      }
      const std::string& state = got->state;
      EXPECT_TRUE(state == "ISSUED" || state == "CONSUMED" || state == "COMPLETED") << state;
      if (ok.count({'U', i})) {
        EXPECT_NE(state, "ISSUED");
        EXPECT_EQ(got->consumed_at, 1000 + i);
      }
      if (ok.count({'D', i})) {
        EXPECT_EQ(state, "COMPLETED");
        EXPECT_EQ(got->completed_at, 2000 + i);
      }
      if (state == "ISSUED") {
        EXPECT_FALSE(ok.count({'U', i}));
        EXPECT_TRUE(s.Consume(r.id, 5).has_value());  // the first claim
      }
      Result<Record> again = s.Consume(r.id, 6);
      ASSERT_FALSE(again.has_value()) << "second claim succeeded";
      EXPECT_TRUE(again.error().Is(kAlreadyConsumed)) << again.error().message();
    }
    Result<int64_t> retries = s.RetryCount("crash-key");
    ASSERT_TRUE(retries.has_value());
    EXPECT_GE(retries.value(), retry_reported);
    EXPECT_LE(retries.value(), retry_reported + 1);

    const std::string audit = ReadText(dir + "/audit.jsonl");
    int32_t lines = 0;
    size_t start = 0;
    while (start < audit.size()) {
      size_t nl = audit.find('\n', start);
      ASSERT_NE(nl, std::string::npos) << "cut audit line";
      Result<json::Value> line = json::Parse(audit.substr(start, nl - start));
      EXPECT_TRUE(line.has_value());
      ++lines;
      start = nl + 1;
    }
    EXPECT_GE(lines, audits_reported);
    EXPECT_LE(lines, audits_reported + 1);
  }
  EXPECT_GT(trials_with_progress, kTrials / 8);  // the kills reached deep into the workload
  RecordProperty("damaged_authorizations_seen", damaged_seen);
}

}  // namespace
}  // namespace qor::authz
