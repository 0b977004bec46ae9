/*
 * Tests the real ProcessRunner and LookPath by running shell commands and checking their captured
 * output, exit status, signals, environment, descriptors and signal state. They also check that
 * the processes a script leaves behind are gone once Run returns. RunSh covers the common sh -c
 * case with an optional limit. Ended and EventuallyEnded read /proc/<pid>/stat to tell whether a
 * pid printed by a script still runs. Tests that change environment variables, PATH, SIGPIPE's
 * disposition or the signal mask restore them after Run returns.
 */
#include "platform/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/filesystem.h"

namespace qor::platform {
namespace {

using namespace std::chrono_literals;

// The default limit of zero means no limit; each call uses a fresh runner.
ProcessResult RunSh(const std::string& script, std::chrono::nanoseconds limit = {}) {
  ProcessRequest request;
  request.argv = {"sh", "-c", script};
  request.time_limit = limit;
  return NewProcessRunner()->Run(request);
}

// True once `pid` no longer runs: gone, or a zombie waiting for its new parent.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // A missing stat file means the pid no longer exists at all.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold spaces or ')', so the state is found two
  // characters past the last ')'; "123 (sleep) Z ..." yields 'Z'.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || line.size() < paren + 3 || line[paren + 2] == 'Z' ||
         line[paren + 2] == 'X';
}

// Waits (bounded) for `pid` to end; the kill is asynchronous to Run's return
// only for processes that left the group.
bool EventuallyEnded(pid_t pid) {
  // 500 checks 10 ms apart bound the wait to about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessRunnerTest, CapturesBothStreamsAndExitStatus) {
  struct Case {
    const char* script;
    std::string output;
    bool success;
    int exit_code;
    int term_signal;
  } cases[] = {
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", true, 0, 0},
      {"printf partial; exit 3", "partial", false, 3, 0},
      {"echo before; kill -TERM $$", "before\n", false, -1, SIGTERM},
      // Standard input is /dev/null: cat ends at once.
      {"cat; readlink /proc/self/fd/0", "/dev/null\n", true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = RunSh(c.script);
    EXPECT_FALSE(r.start_error.has_value());
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.success, c.success);
    // In the kill -TERM case the shell signals itself, so only term_signal is set and exit_code
    // keeps its default of -1.
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.output_truncated);
  }
}

TEST(ProcessRunnerTest, StartFailuresGiveEmptyOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string message;
  } cases[] = {
      {{"qor-no-such-program"},
       "",
       "cannot start program: \"qor-no-such-program\": no such file or directory"},
      {{"sh", "-c", "echo hi"},
       "/nonexistent-qor-dir",
       "cannot start program: \"sh\": no such file or directory"},
      {{}, "", "cannot start program: no program given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessRequest request;
    request.argv = c.argv;
    request.dir = c.dir;
    ProcessResult r = NewProcessRunner()->Run(request);
    ASSERT_TRUE(r.start_error.has_value());
    EXPECT_TRUE(r.start_error->Is(kProcessStart));
    EXPECT_EQ(r.start_error->message(), c.message);
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.exit_code, -1);
  }
}

TEST(ProcessRunnerTest, RunsInTheWorkingDirectoryWithArgumentsUnparsed) {
  // The prefix holds a space and "$dir", so a path that went through a shell would break the pwd
  // check.
  auto dir = TempDir::Create("", "qor run $dir ");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  ProcessRequest request;
  // The "sh" after the script becomes $0; the remaining three words reach printf untouched, so
  // "$HOME" and "*" come back literally.
  request.argv = {"sh", "-c", "pwd -P; printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*"};
  request.dir = dir->path();
  ProcessResult r = NewProcessRunner()->Run(request);
  ASSERT_TRUE(r.success) << r.output;
  // pwd -P resolves symbolic links, so the expected path is made canonical too.
  EXPECT_EQ(r.output, std::filesystem::canonical(dir->path()).string() + "\na b|$HOME|*|");
}

TEST(ProcessRunnerTest, ChildDoesNotInheritUnsetVariables) {
  ASSERT_EQ(setenv("QOR_RUNNER_TEST_SECRET", "s3cret", 1), 0);
  ASSERT_EQ(setenv("QOR_RUNNER_TEST_KEPT", "kept", 1), 0);
  ProcessRequest request;
  request.argv = {
      "sh", "-c",
      "printf '%s|%s' \"${QOR_RUNNER_TEST_SECRET-unset}\" \"${QOR_RUNNER_TEST_KEPT-unset}\""};
  request.unset_env = {"QOR_RUNNER_TEST_SECRET"};
  ProcessResult r = NewProcessRunner()->Run(request);
  // Both variables are unset before the assertions, so a failed check does not leave them set for
  // later tests.
  unsetenv("QOR_RUNNER_TEST_SECRET");
  unsetenv("QOR_RUNNER_TEST_KEPT");
  ASSERT_TRUE(r.success) << r.output;
  EXPECT_EQ(r.output, "unset|kept");
}

TEST(ProcessRunnerTest, GivenEnvironmentReplacesTheInheritedOne) {
  ASSERT_EQ(setenv("QOR_RUNNER_TEST_SECRET", "s3cret", 1), 0);
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c",
                  "printf '%s|%s|%s' \"${QOR_RUNNER_TEST_SECRET-unset}\" \"${A-unset}\" "
                  "\"${HOME-unset}\""};
  request.env = std::vector<std::string>{"A=1"};
  ProcessResult r = NewProcessRunner()->Run(request);
  unsetenv("QOR_RUNNER_TEST_SECRET");
  ASSERT_TRUE(r.success) << r.output;
  // HOME unset shows that nothing of the test's own environment reached the child.
  EXPECT_EQ(r.output, "unset|1|unset");
}

TEST(ProcessRunnerTest, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  // Without close-on-exec, only the spawn's closing of descriptors from 3 up keeps this one out of
  // the child.
  int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 3);
  ProcessResult r = RunSh("ls /proc/$$/fd");
  close(fd);
  ASSERT_TRUE(r.success) << r.output;
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

// A bare name is found on PATH; a relative or empty PATH entry is never
// searched, even when it holds the program.
TEST(ProcessRunnerTest, BareNamesAreLookedUpOnAbsolutePathEntriesOnly) {
  auto dir = TempDir::Create("", "qor-runner-path-");
  ASSERT_TRUE(dir.has_value());
  ASSERT_TRUE(
      WriteFile(dir->path() + "/qor-path-prog", "#!/bin/sh\necho found\n", 0755).has_value());
  // A relative path to the same directory, so both cases point at the program; only the absolute
  // entry may find it.
  const std::string relative = std::filesystem::relative(dir->path()).string();
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  struct Case {
    std::string path;
    bool found;
  } cases[] = {{relative + ":/usr/bin:/bin", false}, {dir->path(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(setenv("PATH", c.path.c_str(), 1), 0);
    ProcessRequest request;
    request.argv = {"qor-path-prog"};
    request.dir = dir->path();  // also the working directory: "" would find it there
    ProcessResult r = NewProcessRunner()->Run(request);
    EXPECT_EQ(r.success, c.found);
    EXPECT_EQ(r.start_error.has_value(), !c.found);
  }
  setenv("PATH", saved.c_str(), 1);
}

TEST(ProcessRunnerTest, ChildGetsDefaultSigpipeAndEmptySignalMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  // Ignoring SIGPIPE and blocking SIGUSR1 in the parent would both carry across exec unless the
  // spawn attributes reset them.
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_action), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  ProcessRequest request;
  // grep reads its own status file, so the values shown are the spawned child's.
  request.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  ProcessResult r = NewProcessRunner()->Run(request);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_action, nullptr);
  // glibc's spawn leaves its own two internal signals ignored; only the
  // SIGPIPE bit and the mask are ours to check.
  unsigned long long blocked = 0, ignored = 0;
  // SigBlk and SigIgn are adjacent lines in /proc status, and the pattern matches only these two,
  // in that order.
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << r.output;
  EXPECT_EQ(blocked, 0u);
  // Bit n-1 of the mask stands for signal n, so SIGPIPE (13) is bit 12.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ProcessRunnerTest, TimeLimitKillsTheWholeGroup) {
  // $! is the background sleep, still in the group; the foreground sleep keeps the leader alive
  // past the 300 ms limit.
  ProcessResult r = RunSh("sleep 30 & echo $!; sleep 30", 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.exit_code, -1);
  // The kill at the limit gives SIGKILL, and exit_code is forced to -1 after the reap.
  EXPECT_EQ(r.term_signal, SIGKILL);
  ASSERT_FALSE(r.output.empty());
  pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(EventuallyEnded(grandchild));
}

TEST(ProcessRunnerTest, TimeLimitEndsChildrenThatLeftTheGroupBeforeReturning) {
  // setsid takes the sleep out of the group; at the limit it is still killed,
  // and Run returns only once it has ended.
  ProcessResult r = RunSh("setsid sleep 30 & echo $!; sleep 30", 300ms);
  EXPECT_TRUE(r.timed_out);
  pid_t escaped = std::atoi(r.output.c_str());
  ASSERT_GT(escaped, 0);
  // Checked once, without waiting, since Run waits for the killed children of a timed-out leader
  // before it returns.
  EXPECT_TRUE(Ended(escaped));
  // Clean-up in case the check failed and the sleep still runs.
  kill(escaped, SIGKILL);
}

TEST(ProcessRunnerTest, LeftoversOfAFinishedProgramAreKilled) {
  // The background sleep holds the output pipe; Run must not wait for it.
  ProcessResult r = RunSh("sleep 30 & echo $!");
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.timed_out);
  pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(EventuallyEnded(grandchild));
}

TEST(ProcessRunnerTest, ProcessThatLeftTheGroupDoesNotHoldRunOpen) {
  // setsid moves the sleep out of the group, out of the runner's reach; Run
  // still returns with what the program wrote.
  ProcessResult r = RunSh("setsid sleep 30 & echo $!");
  pid_t escaped = std::atoi(r.output.c_str());
  ASSERT_GT(escaped, 0);
  // Killed before the assertions, so a failing check does not leave a 30-second sleep behind.
  kill(escaped, SIGKILL);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, std::to_string(escaped) + "\n");
}

TEST(ProcessRunnerTest, LargeOutputWholeOrCapped) {
  // Standard error is written after three million zero bytes on standard output, so "end\n" must
  // sit at offset 3,000,000 of 3,000,004.
  ProcessResult whole = RunSh("head -c 3000000 /dev/zero; echo end >&2", 60s);
  EXPECT_TRUE(whole.success);
  EXPECT_EQ(whole.output.size(), 3000004u);
  EXPECT_EQ(whole.output.substr(3000000), "end\n");

  ProcessRequest request;
  request.argv = {"sh", "-c", "head -c 1000000 /dev/zero; echo end"};
  // With a cap of 1000, the remaining 999,004 bytes are read and dropped, so the child is not
  // blocked on a full pipe and exits with 0.
  request.max_output_bytes = 1000;
  ProcessResult capped = NewProcessRunner()->Run(request);
  EXPECT_TRUE(capped.success);  // still read to the end
  EXPECT_TRUE(capped.output_truncated);
  EXPECT_EQ(capped.output, std::string(1000, '\0'));
}

TEST(ProcessRunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
  auto runner = NewProcessRunner();
  std::vector<std::thread> threads;
  // The vector is sized before the threads start, and each thread writes only its own slot.
  std::vector<std::string> outputs(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      ProcessRequest request;
      // The thread's index becomes $0, which tags every line of its output.
      request.argv = {"sh", "-c", "for n in 1 2 3; do echo $0-$n; done", std::to_string(i)};
      outputs[static_cast<size_t>(i)] = runner->Run(request).output;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(outputs[static_cast<size_t>(i)], n + "-1\n" + n + "-2\n" + n + "-3\n");
  }
}

TEST(LookPathTest, FindsExecutableRegularFilesOnly) {
  auto dir = TempDir::Create("");
  ASSERT_TRUE(dir.has_value());
  const std::string& d = dir->path();
  ASSERT_TRUE(WriteFile(d + "/prog", "#!/bin/sh\n", 0755).has_value());
  ASSERT_TRUE(WriteFile(d + "/data", "x", 0644).has_value());
  ASSERT_TRUE(std::filesystem::create_directory(d + "/sub"));
  // The directory has execute bits, so it is rejected for not being a regular file, not for its
  // mode.
  chmod((d + "/sub").c_str(), 0755);
  ASSERT_TRUE(WriteFile(d + "/sub/prog", "#!/bin/sh\n", 0755).has_value());

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"prog", "/nonexistent-qor:" + d, d + "/prog"},
      {"prog", d + "/sub/:" + d, d + "/sub/prog"},
      {"data", d, std::nullopt},
      {"sub", d, std::nullopt},
      {"prog", "", std::nullopt},
      // The directory holds prog, but a relative entry is never searched.
      {"prog", std::filesystem::relative(d).string(), std::nullopt},
      {"", d, std::nullopt},
      {d + "/prog", "", d + "/prog"},
      {d + "/data", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path);
    EXPECT_EQ(LookPath(c.name, c.path), c.want);
  }
}

}  // namespace
}  // namespace qor::platform
