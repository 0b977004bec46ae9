// Races across threads and processes, crash consistency under SIGKILL, and a
// real full disk. These tests start many processes: CTest runs them alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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
#include "platform/clock.h"
#include "testing/fake_clock.h"
#include "testing/sanitizer.h"

namespace qor::authz {
namespace {

using testutil::List;
using testutil::ReadText;
using testutil::SampleRecord;

testing::FakeClock& Clock() {
  static testing::FakeClock clock;
  return clock;
}

std::unique_ptr<FileStore> MustOpen(const std::string& dir, Staging staging = Staging::kUnnamed) {
  auto s =
      OpenFileStore(dir, Clock(), platform::SystemRandom(), platform::SystemFileWriter(), staging);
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

// Every other process or trial writes its files under temporary names.
Staging StagingOf(int i) { return i % 2 == 0 ? Staging::kUnnamed : Staging::kTemporaryName; }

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

  // Half the processes write under temporary names: both ways exclude each other.
  std::vector<int> consume = RaceProcesses(kProcs, [&](int i) {
    auto s = MustOpen(dir, StagingOf(i));
    return s ? Outcome(s->Consume(r.id, 1000 + i), kAlreadyConsumed) : 3;
  });
  ASSERT_EQ(consume.size(), size_t{kProcs});
  EXPECT_EQ(std::count(consume.begin(), consume.end(), 0), 1);
  EXPECT_EQ(std::count(consume.begin(), consume.end(), 1), kProcs - 1);
  const int winner =
      static_cast<int>(std::find(consume.begin(), consume.end(), 0) - consume.begin());
  EXPECT_EQ(ReadText(dir + "/" + r.id + ".consumed"), std::to_string(1000 + winner));

  std::vector<int> complete = RaceProcesses(kProcs, [&](int i) {
    auto s = MustOpen(dir, StagingOf(i + 1));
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

// Processes that create the same authorizations at once all succeed, and
// every one of them reads each record back whole at once.
TEST(FileStoreRaceTest, ProcessesCreatingOneAuthorizationNeverSeeItDamaged) {
  testutil::TempDir tmp(testutil::MemoryBackedBase());
  const std::string dir = tmp.Sub("store");
  ASSERT_NE(MustOpen(dir), nullptr);
  constexpr int kProcs = 6;
  constexpr int kIds = 150;
  std::vector<int> codes = RaceProcesses(kProcs, [&](int p) {
    auto s = MustOpen(dir, StagingOf(p));
    if (!s) return 3;
    for (int i = 0; i < kIds; ++i) {
      const Record r = SampleRecord("race-" + std::to_string(i));
      if (!s->Create(r).has_value()) return 4;
      if (!s->Get(r.id).has_value()) return 5;
    }
    return 0;
  });
  EXPECT_EQ(codes, std::vector<int>(kProcs, 0));  // 4: a create failed, 5: a read failed
  for (const std::string& name : List(dir)) {
    EXPECT_NE(name.rfind(".tmp-", 0), 0u) << name;
  }
}

// Processes appending to one audit log at once: every line whole, none lost.
TEST(FileStoreRaceTest, ProcessesAppendWholeAuditLines) {
  testutil::TempDir tmp(testutil::MemoryBackedBase());
  const std::string dir = tmp.Sub("store");
  ASSERT_NE(MustOpen(dir), nullptr);
  constexpr int kProcs = 4;
  constexpr int kEach = 60;
  // Lines longer than a page, so that a torn write would show.
  const std::string pad(5000, 'p');
  std::vector<int> codes = RaceProcesses(kProcs, [&](int p) {
    // The real clock: waits for another process's lock are real waits.
    auto s = OpenFileStore(dir, platform::RealClock(), platform::SystemRandom());
    if (!s.has_value()) return 3;
    for (int k = 0; k < kEach; ++k) {
      const std::string line = R"({"k":)" + std::to_string(k) + R"(,"p":)" + std::to_string(p) +
                               R"(,"pad":")" + pad + R"("})";
      if (!(*s)->AppendAudit(line).has_value()) return 4;
    }
    return 0;
  });
  EXPECT_EQ(codes, std::vector<int>(kProcs, 0));
  const std::string audit = ReadText(dir + "/audit.jsonl");
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back(), '\n');
  std::set<std::string> seen;
  size_t start = 0;
  while (start < audit.size()) {
    size_t nl = audit.find('\n', start);
    if (nl == std::string::npos) break;
    const std::string line = audit.substr(start, nl - start);
    Result<json::Value> v = json::Parse(line);
    ASSERT_TRUE(v.has_value()) << line.substr(0, 80);
    EXPECT_TRUE(seen.insert(line).second);
    start = nl + 1;
  }
  EXPECT_EQ(seen.size(), size_t{kProcs * kEach});
}

// Mounts a tmpfs of `size` on `dir` in a mount namespace of this process
// alone (entering a user namespace first when that is what it takes); "" on
// success, else what failed. Call it only in a single-threaded child.
std::string MountPrivateTmpfs(const std::string& dir, const char* size) {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    auto put = [](const char* path, const std::string& text) {
      int fd = open(path, O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "user namespace id maps refused";
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make mounts private: ") + std::strerror(errno);
  }
  const std::string options = std::string("size=") + size;
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return "";
}

// What a scenario run in a child process reported.
struct ChildReport {
  int code;            // 0: no problems; 77: no private mount could be made
  std::string report;  // the problems, one a line, or why there was no mount
};

// Runs the scenario in a child process with a tmpfs of `size` mounted on `at`
// in a mount namespace of the child alone.
ChildReport RunWithPrivateTmpfs(const std::string& at, const char* size,
                                const std::function<std::vector<std::string>()>& scenario) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {2, "pipe"};
  pid_t pid = fork();
  if (pid < 0) return {2, "fork"};
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    int code = 0;
    std::string mounted = MountPrivateTmpfs(at, size);
    if (!mounted.empty()) {
      report = mounted;
      code = 77;
    } else {
      for (const std::string& p : scenario()) report += p + "\n";
      code = report.empty() ? 0 : 1;
    }
    if (write(fds[1], report.data(), report.size()) < 0) code = 2;
    _exit(code);
  }
  close(fds[1]);
  ChildReport got{2, ""};
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.report.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) got.code = WEXITSTATUS(status);
  return got;
}

// The full-disk scenario on a small tmpfs, in the child; returns the problems.
std::vector<std::string> FullDiskScenario(const std::string& mnt, Staging staging) {
  std::vector<std::string> problems;
  auto check = [&problems](bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  };
  const std::string dir =
      mnt + (staging == Staging::kUnnamed ? "/store-unnamed" : "/store-temporary");
  auto opened =
      OpenFileStore(dir, Clock(), platform::SystemRandom(), platform::SystemFileWriter(), staging);
  if (!opened.has_value()) return {"open: " + opened.error().message()};
  FileStore& s = *opened.value();
  const std::string audit = dir + "/audit.jsonl";
  // Lines of a few pages, so that the last free page of the log takes part
  // of one and the write comes back short.
  auto line = [](int n) {
    return R"({"n":)" + std::to_string(n) + R"(,"pad":")" + std::string(9000, 'x') + R"("})";
  };
  const Record a = SampleRecord("full-a");
  const Record b = SampleRecord("full-b");
  check(s.Create(a).has_value(), "create a");
  check(s.AppendAudit(line(1)).has_value(), "first append");

  // Fill the disk.
  int filler = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (filler < 0) return {"filler"};
  const std::string chunk(1024, 'f');
  while (write(filler, chunk.data(), chunk.size()) > 0) {
  }
  close(filler);

  std::string want = line(1) + "\n";
  int failed_appends = 0;
  for (int k = 0; k < 5; ++k) {
    if (!s.AppendAudit(line(100 + k)).has_value()) {
      ++failed_appends;
    } else {
      want += line(100 + k) + "\n";
    }
    check(ReadText(audit) == want, "audit log after append " + std::to_string(k));
  }
  check(failed_appends > 0, "the disk never filled");
  Status created = s.Create(b);
  check(!created.has_value() && created.error().Is(kStoreUnavailable), "create b on a full disk");
  check(s.Get(b.id).error().Is(kNotFound), "b after the failed create");
  Result<Record> consumed = s.Consume(a.id, 5);
  check(!consumed.has_value() && consumed.error().Is(kStoreUnavailable),
        "consume a on a full disk");
  Result<Record> got = s.Get(a.id);
  check(got.has_value() && got->state == "ISSUED", "a after the failed claim");
  for (const std::string& name : List(dir)) {
    check(name.rfind(".tmp-", 0) != 0, "temporary file left: " + name);
  }

  // Room again: everything resumes.
  unlink((mnt + "/filler").c_str());
  check(s.AppendAudit(line(2)).has_value(), "append with room");
  want += line(2) + "\n";
  check(ReadText(audit) == want, "audit log with room");
  check(s.Create(b).has_value(), "create b with room");
  got = s.Consume(a.id, 6);
  check(got.has_value() && got->consumed_at == 6, "consume a with room");
  return problems;
}

// A real full disk: a small tmpfs mounted in a private mount namespace of a
// child process. Skipped where no namespace may be made; the fake-writer test
// of the same behaviour runs everywhere.
TEST(FileStoreFullDiskTest, TmpfsFullDiskLeavesWholeFilesAndLinesAndResumes) {
  testutil::TempDir tmp;
  const std::string mnt = tmp.Sub("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  ChildReport child = RunWithPrivateTmpfs(mnt, "256k", [&mnt] {
    std::vector<std::string> problems;
    for (Staging staging : {Staging::kUnnamed, Staging::kTemporaryName}) {
      for (const std::string& p : FullDiskScenario(mnt, staging)) {
        problems.push_back((staging == Staging::kUnnamed ? "unnamed: " : "temporary: ") + p);
      }
    }
    return problems;
  });
  if (child.code == 77) GTEST_SKIP() << "cannot mount a tmpfs here: " << child.report;
  EXPECT_EQ(child.code, 0);
  EXPECT_EQ(child.report, "");
}

// Without /proc an unnamed file cannot be given a name: the store writes its
// files under temporary names instead, with the same results. Run in a child
// with an empty tmpfs over /proc; skipped where no namespace may be made.
TEST(FileStoreFallbackTest, WithoutProcFilesAreWrittenUnderTemporaryNames) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Sub("store");
  ChildReport child = RunWithPrivateTmpfs("/proc", "64k", [&dir] {
    std::vector<std::string> problems;
    auto check = [&problems](bool ok, const std::string& what) {
      if (!ok) problems.push_back(what);
    };
    if (access("/proc/self/fd", F_OK) == 0) return std::vector<std::string>{"/proc still there"};
    auto opened = OpenFileStore(dir, Clock(), platform::SystemRandom());
    if (!opened.has_value()) return std::vector<std::string>{"open: " + opened.error().message()};
    FileStore& s = *opened.value();
    const Record r = SampleRecord();
    check(s.Create(r).has_value(), "create");
    check(s.Create(r).has_value(), "create again");
    check(s.Consume(r.id, 5).has_value(), "consume");
    check(s.Consume(r.id, 6).error().Is(kAlreadyConsumed), "second claim");
    check(s.Complete(r.id, 7).has_value(), "complete");
    check(s.Complete(r.id, 8).error().Is(kStateConflict), "second completion");
    Result<Record> got = s.Get(r.id);
    check(got.has_value() && got->state == "COMPLETED" && got->consumed_at == 5 &&
              got->completed_at == 7,
          "state read back");
    check(ReadText(dir + "/SCHEMA") == "1", "SCHEMA");
    check(List(dir) == std::vector<std::string>{"SCHEMA", r.id + ".completed", r.id + ".consumed",
                                                r.id + ".json"},
          "names in the directory");
    return problems;
  });
  if (child.code == 77) GTEST_SKIP() << "cannot mount over /proc here: " << child.report;
  EXPECT_EQ(child.code, 0);
  EXPECT_EQ(child.report, "");
}

// The child's journal of operations that reported success.
struct JournalEntry {
  char op;  // 'O' open, 'C' create, 'U' consume, 'D' complete, 'R' retry, 'A' audit
  int32_t index;
  int64_t value;
};

Record CrashRecord(int i) { return SampleRecord("crash-" + std::to_string(i)); }

[[noreturn]] void CrashWorkload(const std::string& dir, Staging staging, int journal_fd) {
  auto journal = [journal_fd](char op, int32_t index, int64_t value) {
    JournalEntry e{op, index, value};
    if (write(journal_fd, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) _exit(4);
  };
  auto opened =
      OpenFileStore(dir, Clock(), platform::SystemRandom(), platform::SystemFileWriter(), staging);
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

// Reads journal entries until `want` have arrived in total or the pipe ends.
void ReadJournal(int fd, std::vector<JournalEntry>* entries, size_t want) {
  JournalEntry e;
  while (entries->size() < want) {
    ssize_t n = read(fd, &e, sizeof e);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof e)) return;
    entries->push_back(e);
  }
}

// Kills a writer at chosen points: after it has reported a chosen number of
// operations, and then after a further random pause, so kills land anywhere
// inside the operations that follow, on a busy machine as on an idle one.
// Afterwards the directory holds only whole files under their final names,
// every authorization reads as a valid state, none can be claimed twice, every
// operation that reported success is visible, and every audit line parses.
// Every other trial's writer stages its files under temporary names.
TEST(FileStoreCrashTest, SigkillNeverLosesReportedOperationsOrAllowsASecondClaim) {
  std::mt19937 rng(20240611);
  // Hundreds of trials; fewer under the sanitizers, whose forks and stores are
  // several times slower, so that the test stays short on a small CI machine.
  constexpr int kTrials = testing::kAddressSanitizer ? 120 : 300;
  int killed_while_publishing = 0;  // trials that left a temporary name
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    testutil::TempDir tmp(testutil::MemoryBackedBase());
    const std::string dir = tmp.Sub("store");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      CrashWorkload(dir, StagingOf(trial), fds[1]);
    }
    close(fds[1]);
    // One trial in eight kills during the first open; the others after up to
    // about six authorizations' worth of reported operations.
    const size_t reported_before_kill =
        trial % 8 == 0 ? 0 : std::uniform_int_distribution<size_t>(1, 30)(rng);
    std::vector<JournalEntry> entries;
    ReadJournal(fds[0], &entries, reported_before_kill);
    const int pause_us = std::uniform_int_distribution<int>(0, 400)(rng);
    if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ReadJournal(fds[0], &entries, SIZE_MAX);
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

    // Only whole files under final names; at most the one temporary file the
    // killed writer was filling.
    int temps = 0;
    for (const std::string& name : List(dir)) {
      SCOPED_TRACE(name);
      if (name.rfind(".tmp-", 0) == 0) {
        ++temps;
        continue;
      }
      if (name == "SCHEMA") {
        EXPECT_EQ(ReadText(dir + "/" + name), "1");
        continue;
      }
      if (name == "audit.jsonl" || name == "retry") continue;
      const size_t dot = name.find('.');
      ASSERT_NE(dot, std::string::npos);
      const std::string id = name.substr(0, dot);
      const std::string suffix = name.substr(dot);
      int32_t index = -1;
      for (int32_t i = 0; i <= max_index + 1 && index < 0; ++i) {
        if (CrashRecord(i).id == id) index = i;
      }
      ASSERT_GE(index, 0) << "a name the store does not write";
      const std::string content = ReadText(dir + "/" + name);
      if (suffix == ".json") {
        Result<json::Value> v = json::Parse(content);
        EXPECT_TRUE(v.has_value()) << "partial record: " << content;
      } else if (suffix == ".consumed") {
        EXPECT_EQ(content, std::to_string(1000 + index));
      } else if (suffix == ".completed") {
        EXPECT_EQ(content, std::to_string(2000 + index));
      } else {
        ADD_FAILURE() << "a name the store does not write";
      }
    }
    EXPECT_LE(temps, 1);
    killed_while_publishing += temps;

    // A kill during the first open leaves no SCHEMA at worst: the next open writes it.
    auto opened = OpenFileStore(dir, Clock(), platform::SystemRandom());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    FileStore& s = *opened.value();
    for (int32_t i = 0; i <= max_index + 1; ++i) {
      SCOPED_TRACE("authorization " + std::to_string(i));
      const Record r = CrashRecord(i);
      Result<Record> got = s.Get(r.id);
      if (!got.has_value()) {
        EXPECT_TRUE(got.error().Is(kNotFound)) << got.error().message();
        EXPECT_FALSE(ok.count({'C', i}));
        EXPECT_FALSE(s.Consume(r.id, 1).has_value());  // absent: never claimable
        continue;
      }
      EXPECT_EQ(got->namespace_, r.namespace_);
      const std::string& state = got->state;
      EXPECT_TRUE(state == "ISSUED" || state == "CONSUMED" || state == "COMPLETED") << state;
      if (state != "ISSUED") {
        EXPECT_EQ(got->consumed_at, 1000 + i);
      }
      if (state == "COMPLETED") {
        EXPECT_EQ(got->completed_at, 2000 + i);
      }
      EXPECT_TRUE(!ok.count({'U', i}) || state != "ISSUED");
      EXPECT_TRUE(!ok.count({'D', i}) || state == "COMPLETED");
      if (state == "ISSUED") {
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

    // Every whole line parses; a write cut by the kill may leave a last piece
    // without its line feed, which the next append removes.
    ASSERT_TRUE(s.AppendAudit(R"({"event":"after"})").has_value());
    const std::string audit = ReadText(dir + "/audit.jsonl");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < audit.size()) {
      size_t nl = audit.find('\n', start);
      ASSERT_NE(nl, std::string::npos) << "cut audit line";
      lines.push_back(audit.substr(start, nl - start));
      EXPECT_TRUE(json::Parse(lines.back()).has_value()) << lines.back();
      start = nl + 1;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"after"})");
    EXPECT_GE(static_cast<int32_t>(lines.size()) - 1, audits_reported);
    EXPECT_LE(static_cast<int32_t>(lines.size()) - 1, audits_reported + 1);
  }
  RecordProperty("kills_while_publishing", killed_while_publishing);
}

}  // namespace
}  // namespace qor::authz
