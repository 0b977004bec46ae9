/*
 * Tests ToolchainCodeExecutor and its helpers with no real toolchain: the executables are empty
 * scripts on a temporary search path, and FakeRunner answers each sandboxed command through a
 * function chosen by the test. Every call is recorded with its request, the command inside the
 * sandbox and the files then in the working directory, and moves the fake clock on by one second,
 * so duration_ns counts the commands before the point where it is taken. The tests pin the command
 * sequence, the bubblewrap argument lists, environments, time limits, generated files and exact
 * results, and each checks that the run directory under TMPDIR was removed.
 */
#include "runtime/code_exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "platform/process_runner.h"
#include "testing/fake_clock.h"

namespace qor::runtime {
namespace {

namespace fs = std::filesystem;
using platform::ProcessRequest;
using platform::ProcessResult;
using Argv = std::vector<std::string>;

// One second in nanoseconds, the unit of time limits and durations.
constexpr int64_t kSecond = 1'000'000'000;

// A finished command; Ok() with no output stands for every command that a case does not single
// out.
ProcessResult Ok(std::string output = {}) {
  ProcessResult r;
  r.success = true;
  r.exit_code = 0;
  r.output = std::move(output);
  return r;
}

// A command that ended with exit code `code`; success stays false.
ProcessResult Fail(std::string output, int code = 1) {
  ProcessResult r;
  r.exit_code = code;
  r.output = std::move(output);
  return r;
}

// A command the runner ended at its time limit, with no output and no exit code.
ProcessResult TimedOut() {
  ProcessResult r;
  r.timed_out = true;
  return r;
}

// A runner that could not start bwrap; the executor's text for it ends with "cannot start program:
// bwrap".
ProcessResult NotStarted() {
  ProcessResult r;
  r.start_error = Error(platform::kProcessStart, "bwrap");
  return r;
}

// The value that follows `flag` in a bubblewrap command line.
std::string FlagValue(const Argv& argv, std::string_view flag) {
  // First occurrence only; empty when the flag is absent or is the last argument.
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return "";
}

// The command inside the sandbox, without the task bound in front of code runs.
Argv Inner(const Argv& argv) {
  // bubblewrap takes its own options up to "--"; a request without one gives an empty command.
  auto sep = std::find(argv.begin(), argv.end(), "--");
  Argv inner(sep == argv.end() ? argv.end() : sep + 1, argv.end());
  // Code runs are wrapped in "prlimit --nproc=N --", three arguments: [..., "--", "/b/prlimit",
  // "--nproc=64", "--", "/r/bin/qor-verify"] gives ["/r/bin/qor-verify"].
  if (!inner.empty() && fs::path(inner[0]).filename() == "prlimit" && inner.size() >= 3) {
    inner.erase(inner.begin(), inner.begin() + 3);
  }
  return inner;
}

// Records every request with the files the sandbox's working directory held
// at that moment; each call advances the clock by one second.
class FakeRunner final : public platform::ProcessRunner {
 public:
  struct Call {
    ProcessRequest req;
    Argv inner;
    std::map<std::string, std::string> files;
  };

  explicit FakeRunner(testing::FakeClock& clock) : clock_(clock) {}

  // The executor removes its run directory before returning, so the files are captured here, while
  // the command is in flight; only regular files directly in the --chdir directory are read.
  ProcessResult Run(const ProcessRequest& req) override {
    Call call{req, Inner(req.argv), {}};
    std::error_code ec;
    // Without --chdir the path is empty, and the error code turns the failed listing into no
    // files.
    for (const auto& entry : fs::directory_iterator(FlagValue(req.argv, "--chdir"), ec)) {
      if (!entry.is_regular_file()) continue;
      call.files[entry.path().filename().string()] = *platform::ReadFile(entry.path().string());
    }
    calls.push_back(std::move(call));
    // The clock moves after the call is recorded, so a duration taken at any point spans one
    // second per earlier command.
    clock_.Advance(kSecond);
    // Without a respond function every command succeeds silently.
    return respond ? respond(calls.back().inner) : Ok();
  }

  // Each recorded inner command as one space-joined line, from call `from` on, for comparison with
  // an expected sequence.
  Argv Inners(size_t from = 0) const {
    Argv out;
    for (size_t i = from; i < calls.size(); ++i) {
      std::string joined;
      for (const std::string& a : calls[i].inner) joined += (joined.empty() ? "" : " ") + a;
      out.push_back(joined);
    }
    return out;
  }

  std::function<ProcessResult(const Argv&)> respond;
  std::vector<Call> calls;

 private:
  testing::FakeClock& clock_;
};

// Matches a command by the end of its program path, since the programs live in a temporary bin
// directory, and optionally by its first argument: Is({"/t/bin/go", "vet"}, "/go", "vet") holds.
bool Is(const Argv& inner, std::string_view program_suffix, std::string_view arg1 = {}) {
  if (inner.empty() || !inner[0].ends_with(program_suffix)) return false;
  return arg1.empty() || (inner.size() > 1 && inner[1] == arg1);
}

class CodeExecTest : public ::testing::Test {
 protected:
  // The search path mixes a relative entry and empty entries with the real bin directory; the
  // code's PATH in GoFullPipelineInTheSandbox comes out as bin_ alone. TMPDIR is the work
  // directory, so WorkEmpty tells whether run directories were removed; with GOCACHE and
  // XDG_CACHE_HOME unset, the Go cache is located under HOME.
  void SetUp() override {
    auto tmp = platform::TempDir::Create("", "qor-exec-test-");
    ASSERT_TRUE(tmp.has_value());
    root_.emplace(std::move(tmp).value());
    bin_ = root_->path() + "/bin";
    work_ = root_->path() + "/work";
    fs::create_directory(bin_);
    fs::create_directory(work_);
    env_.path = "relative/bin:" + bin_ + "::";
    env_.tmpdir = work_;
    env_.home = root_->path() + "/home";
    env_.lang = "C.UTF-8";
  }

  // Places executables with these names on the fake search path.
  void Install(std::initializer_list<std::string> names) {
    for (const std::string& name : names) {
      // The fake runner never executes these files; they only need to exist with execute
      // permission for the path lookup.
      ASSERT_TRUE(platform::WriteFile(bin_ + "/" + name, "#!/bin/sh\n", 0755).has_value());
    }
  }

  // A task bound of 64 instead of the default shows up as "--nproc=64" in the commands of code
  // runs.
  ToolchainCodeExecutor Executor() {
    return ToolchainCodeExecutor(runner_, clock_, env_,
                                 CodeExecLimits{kVerifyRunLimitNs, kVerifyCommandLimitNs, 64});
  }

  bool WorkEmpty() { return fs::is_empty(work_); }

  testing::FakeClock clock_;
  FakeRunner runner_{clock_};
  std::optional<platform::TempDir> root_;
  std::string bin_, work_;
  CodeExecEnv env_;
};

TEST_F(CodeExecTest, GoFullPipelineInTheSandbox) {
  Install({"go", "bwrap", "prlimit"});
  runner_.respond = [](const Argv& cmd) {
    // The program's output is returned untrimmed, and the result keeps it that way; the tests'
    // output is cleaned.
    if (cmd[0].ends_with("/qor-verify")) return Ok("3\n  \n");
    if (cmd[0].ends_with("/qor-verify.test")) {
      return Ok("=== RUN   Test_add\n--- PASS: Test_add\nPASS\n");
    }
    return Ok();
  };
  std::optional<CodeExecResult> r =
      Executor().ExecuteAndTest("go", "func add(a int, b int) int {\n\treturn a + b\n}");
  ASSERT_TRUE(r.has_value());
  // Seven commands: sandbox probe, module set-up, vet, build, run, test build and test run.
  ASSERT_EQ(runner_.calls.size(), 7u);

  // Even the probe runs in the code directory, a "code" subdirectory of a fresh "qor-verify-*"
  // directory under TMPDIR.
  const std::string code_dir = FlagValue(runner_.calls[0].req.argv, "--chdir");
  const std::string run = fs::path(code_dir).parent_path().string();
  const std::string cache = env_.home + "/.cache/go-build";
  const std::string go = bin_ + "/go";
  EXPECT_EQ(fs::path(run).parent_path().string(), work_);
  EXPECT_EQ(fs::path(run).filename().string().rfind("qor-verify-", 0), 0u);
  EXPECT_EQ(code_dir, run + "/code");
  // The cache directory under HOME exists afterwards; neither the fixture nor the fake runner
  // makes it.
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(runner_.Inners(), (Argv{
                                  bin_ + "/bwrap --version",
                                  go + " mod init qor-verify",
                                  go + " vet ./...",
                                  go + " build -o " + run + "/bin/qor-verify .",
                                  run + "/bin/qor-verify",
                                  go + " test -c -o " + run + "/bin/qor-verify.test .",
                                  run + "/bin/qor-verify.test -test.v -test.timeout 10s",
                              }));

  // The toolchain builds with its cache writable; the code runs without it,
  // its processes bounded.
  const Argv sandbox = {bin_ + "/bwrap",
                        "--unshare-user",
                        "--unshare-pid",
                        "--unshare-net",
                        "--unshare-ipc",
                        "--unshare-uts",
                        "--die-with-parent",
                        "--new-session",
                        "--cap-drop",
                        "ALL",
                        "--ro-bind",
                        "/",
                        "/",
                        "--dev",
                        "/dev",
                        "--proc",
                        "/proc",
                        "--bind",
                        run,
                        run};
  Argv vet = sandbox;
  // vet is one of the building commands, so the shared build cache is bound writable into its
  // sandbox.
  vet.insert(vet.end(), {"--bind", cache, cache, "--chdir", code_dir, "--", go, "vet", "./..."});
  EXPECT_EQ(runner_.calls[2].req.argv, vet);
  Argv program = sandbox;
  // The program gets no cache binding and is started through prlimit with the task bound.
  program.insert(program.end(), {"--chdir", code_dir, "--", bin_ + "/prlimit", "--nproc=64", "--",
                                 run + "/bin/qor-verify"});
  EXPECT_EQ(runner_.calls[4].req.argv, program);
  const Argv env_base = {"PATH=" + bin_, "LANG=C.UTF-8", "HOME=" + run + "/home",
                         "TMPDIR=" + run + "/tmp"};
  auto env_with = [&](const std::string& gocache) {
    Argv env = env_base;
    env.insert(env.end(),
               {"GOCACHE=" + gocache, "GOPATH=" + run + "/gopath", "GOTMPDIR=" + run + "/gotmp"});
    return env;
  };
  for (size_t i = 0; i < runner_.calls.size(); ++i) {
    SCOPED_TRACE(i);
    const ProcessRequest& req = runner_.calls[i].req;
    // Only the two commands that run model-written code, the program at 4 and the test binary at
    // 6, see a GOCACHE inside the run directory; the building ones see the shared cache.
    const bool code_runs = i == 4 || i == 6;
    EXPECT_EQ(req.env, env_with(code_runs ? run + "/gocache" : cache));
    // Only the program run gets the 10-second run limit; the test binary runs under the 60-second
    // command limit and bounds itself with -test.timeout 10s.
    EXPECT_EQ(req.time_limit.count(), i == 4 ? 10 * kSecond : 60 * kSecond);
    EXPECT_EQ(FlagValue(req.argv, "--chdir"), code_dir);
  }

  const std::string prepared =
      "package main\n\nfunc add(a int, b int) int {\n\treturn a + b\n}\n\nfunc main() {}\n";
  // At module set-up the directory holds only the prepared main.go: a package clause is put in
  // front, and an empty main is added because the code had none.
  EXPECT_EQ(runner_.calls[1].files, (std::map<std::string, std::string>{{"main.go", prepared}}));
  // The test file exists from the test build on; its init refers to os.TempDir, so the os import
  // is used, as Go requires.
  EXPECT_EQ(runner_.calls[5].files.at("main_test.go"),
            "package main\n\nimport (\n\t\"os\"\n\t\"testing\"\n)\n\n"
            "func Test_add(t *testing.T) {\n\t// Verify add is callable\n\tresult := add(0, 0)\n"
            "\t_ = result\n}\n\n"
            "func init() { _ = os.TempDir }\n");
  EXPECT_TRUE(WorkEmpty());

  CodeExecResult want;
  want.language = "go";
  want.compiled = true;
  want.ran = true;
  want.tests_passed = true;
  want.test_output = "=== RUN   Test_add\n--- PASS: Test_add\nPASS";
  want.linted = true;
  want.output = "3\n  \n";
  want.duration_ns = 4 * kSecond;  // probe, module, vet and build; not the run and tests
  EXPECT_EQ(*r, want);
}

TEST_F(CodeExecTest, GoFailures) {
  Install({"go", "bwrap", "prlimit"});
  // Twelve lines of output, of which the results keep the first five.
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + "\n";
  const std::string five = "line 1\nline 2\nline 3\nline 4\nline 5";
  auto program = [](const Argv& cmd) { return cmd[0].ends_with("/qor-verify"); };
  auto tests = [](const Argv& cmd) { return cmd[0].ends_with("/qor-verify.test"); };
  struct Case {
    std::string name, code;
    std::function<ProcessResult(const Argv&)> respond;
    size_t calls;
    CodeExecResult want;
  } cases[] = {
      {"vet and build fail",
       "package main\n\nfunc main() { x }",
       [&](const Argv& cmd) {
         // A failed vet becomes the single lint issue and a failed build the error, both cut to
         // five lines; after a failed build nothing runs, hence four commands. The fields of
         // `want` follow CodeExecResult's declaration order.
         return Is(cmd, "/go", "vet") || Is(cmd, "/go", "build") ? Fail(twelve) : Ok();
       },
       4,
       {"go", false, false, false, "", true, {five}, "", five, 4 * kSecond, "", ""}},
      {"vet and build time out, a silent build failure",
       "package main\n\nfunc main() {}",
       [&](const Argv& cmd) {
         // A vet time-out becomes a lint issue naming the 60-second limit as "1m0s"; a build that
         // fails with no output leaves "exit status 2" as its error.
         if (Is(cmd, "/go", "vet")) return TimedOut();
         return Is(cmd, "/go", "build") ? Fail("", 2) : Ok();
       },
       4,
       {"go",
        false,
        false,
        false,
        "",
        true,
        {"go vet timed out (1m0s limit)"},
        "",
        "exit status 2",
        4 * kSecond,
        "",
        ""}},
      {"run times out, tests still run",
       "package main\n\nfunc spin() { for {} }\n\nfunc main() { spin() }",
       [&](const Argv& cmd) {
         // A program time-out does not stop the test build; that build fails, so its binary never
         // runs (six commands), and test_output is its output without the leading newline.
         if (program(cmd)) return TimedOut();
         return Is(cmd, "/go", "test") ? Fail("\n# qor-verify\nno test files\n") : Ok();
       },
       6,
       {"go",
        true,
        false,
        false,
        "# qor-verify\nno test files",
        true,
        {},
        "",
        "execution timed out (10s limit)",
        4 * kSecond,
        "",
        ""}},
      {"run fails, only main: no tests",
       "package main\n\nfunc main() { panic(1) }",
       [&](const Argv& cmd) {
         // Only main exists, so no test file is generated and the run is the fifth and last
         // command; the error keeps five lines, the blank one counted.
         return program(cmd) ? Fail("panic: 1\n\ngoroutine 1\nmain.main()\n\t/x\n\t/y\n", 2) : Ok();
       },
       5,
       {"go",
        true,
        false,
        false,
        "",
        true,
        {},
        "",
        "panic: 1\n\ngoroutine 1\nmain.main()\n\t/x",
        4 * kSecond,
        "",
        ""}},
      {"tests time out",
       "package main\n\nfunc Wait() { select {} }\n\nfunc main() {}",
       [&](const Argv& cmd) { return tests(cmd) ? TimedOut() : Ok(); },
       7,
       {"go",
        true,
        true,
        false,
        "go test timed out (1m0s limit)",
        true,
        {},
        "",
        "",
        4 * kSecond,
        "",
        ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty record and its own responses, and gets a fresh executor.
    runner_.calls.clear();
    runner_.respond = c.respond;
    std::optional<CodeExecResult> r = Executor().ExecuteAndTest("go", c.code);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(runner_.calls.size(), c.calls);
    // In the last case the test binary's time-out names the 60-second command limit, while `ran`
    // stays true.
    EXPECT_EQ(*r, c.want);
    EXPECT_TRUE(WorkEmpty());
  }
}

// What the machine lacks is reported as not executed, and nothing of the
// code runs, least of all unsandboxed.
TEST_F(CodeExecTest, MachineFaultsAreNotExecuted) {
  struct Case {
    std::string name, language;
    std::initializer_list<std::string> installed;
    std::function<void(CodeExecEnv&)> env;
    std::function<ProcessResult(const Argv&)> respond;
    std::string want;
    size_t calls;
  } cases[] = {
      {"go missing",
       "go",
       {"bwrap", "prlimit"},
       {},
       {},
       "toolchain unavailable: go not found on PATH",
       0},
      {"python missing",
       "python",
       {"bwrap", "prlimit", "node"},
       {},
       {},
       "toolchain unavailable: python3 or python not found on PATH",
       0},
      {"node missing",
       "javascript",
       {"bwrap", "prlimit", "python3"},
       {},
       {},
       "toolchain unavailable: node not found on PATH",
       0},
      {"bwrap missing",
       "go",
       {"go", "prlimit"},
       {},
       {},
       "sandbox unavailable: bwrap not found on PATH",
       0},
      {"prlimit missing",
       "python",
       {"python3", "bwrap"},
       {},
       {},
       "sandbox unavailable: prlimit not found on PATH",
       0},
      {"namespaces refused",
       "go",
       {"go", "bwrap", "prlimit"},
       {},
       [](const Argv&) {
         // A refused probe reports only the first line of bwrap's output and stops after that one
         // command.
         return Fail("bwrap: No permissions to create new namespace\nsecond line\n", 1);
       },
       "sandbox unavailable: bwrap: No permissions to create new namespace",
       1},
      {"bubblewrap cannot start",
       "javascript",
       {"node", "bwrap", "prlimit"},
       {},
       [](const Argv&) { return NotStarted(); },
       "sandbox unavailable: cannot start program: bwrap",
       1},
      {"sandbox fails later",
       "python",
       {"python3", "bwrap", "prlimit"},
       {},
       [](const Argv& cmd) { return Is(cmd, "/python3", "-I") ? NotStarted() : Ok(); },
       "sandbox unavailable: cannot start program: bwrap",
       2},
      {"HOME unset",
       "go",
       {"go", "bwrap", "prlimit"},
       [](CodeExecEnv& e) { e.home.clear(); },
       {},
       "Go build cache unavailable: neither GOCACHE, XDG_CACHE_HOME nor HOME is set",
       0},
      {"GOCACHE off",
       "go",
       {"go", "bwrap", "prlimit"},
       [](CodeExecEnv& e) { e.gocache = "off"; },
       {},
       "Go build cache unavailable: disabled by GOCACHE=off",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's bin directory holds only the listed tools; a missing tool is noticed before any
    // command, so those cases record no call.
    fs::remove_all(bin_);
    fs::create_directory(bin_);
    Install(c.installed);
    CodeExecEnv saved = env_;
    if (c.env) c.env(env_);
    runner_.calls.clear();
    runner_.respond = c.respond;
    // The same text serves every language, since no code runs in any case.
    std::optional<CodeExecResult> r = Executor().ExecuteAndTest(c.language, "print(1)");
    // env_ is restored after the executor has taken its own copy, so later cases start from the
    // fixture's environment.
    env_ = saved;
    ASSERT_TRUE(r.has_value());
    CodeExecResult want;
    want.language = c.language;
    want.not_executed = c.want;
    // Apart from language, only not_executed may be set: no compile, run, lint or duration.
    EXPECT_EQ(*r, want);
    // In "sandbox fails later" the probe succeeds and the Python check cannot start, two calls;
    // that is still a machine fault, not a syntax error.
    EXPECT_EQ(runner_.calls.size(), c.calls);
    EXPECT_TRUE(WorkEmpty());
  }

  // The run directory cannot be made.
  Install({"python3", "bwrap", "prlimit"});
  // A missing parent makes mkdtemp fail; only the start of the text is fixed, not the system's
  // reason that follows it.
  env_.tmpdir = root_->path() + "/missing";
  std::optional<CodeExecResult> r = Executor().ExecuteAndTest("python", "print(1)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->not_executed.rfind("working directory unavailable: mkdtemp " + env_.tmpdir, 0), 0u)
      << r->not_executed;
}

TEST_F(CodeExecTest, LocatesTheGoBuildCacheLikeTheToolchain) {
  struct Case {
    std::string gocache, xdg_cache_home, home;
    std::string want;  // "!" + error text on failure
  } cases[] = {
      {"/c", "/x", "/h", "/c"},
      {"", "/x", "/h", "/x/go-build"},
      {"", "", "/h", "/h/.cache/go-build"},
      {"", "", "", "!neither GOCACHE, XDG_CACHE_HOME nor HOME is set"},
      {"off", "", "/h", "!disabled by GOCACHE=off"},
      {"rel/cache", "", "", "!\"rel/cache\" is not an absolute path"},
      {"", "", "home", "!\"home/.cache/go-build\" is not an absolute path"},
  };
  // The first variable that is set decides, and GOCACHE=off disables the cache; a result that is
  // not absolute is refused, whether GOCACHE itself or HOME/.cache/go-build is relative.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CodeExecEnv env;
    env.gocache = c.gocache;
    env.xdg_cache_home = c.xdg_cache_home;
    env.home = c.home;
    Result<std::string> got = LocateGoBuildCache(env);
    // The "!" prefix folds both a path and an error into one comparable text.
    EXPECT_EQ(got.has_value() ? got.value() : "!" + got.error().message(), c.want);
  }
}

TEST_F(CodeExecTest, PythonUsesFirstInterpreterFound) {
  struct Case {
    std::initializer_list<std::string> installed;
    std::string want;
  } cases[] = {
      {{"python3", "python"}, "python3"},
      {{"python"}, "python"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fs::remove_all(bin_);
    fs::create_directory(bin_);
    Install(c.installed);
    // python3 is preferred when both exist; with neither, FindPython gives empty text.
    EXPECT_EQ(Executor().FindPython(), c.want.empty() ? "" : bin_ + "/" + c.want);
  }
}

TEST_F(CodeExecTest, PythonCheckThenRun) {
  Install({"python", "bwrap", "prlimit"});
  runner_.respond = [](const Argv& cmd) {
    // Only the run, the interpreter with the script as its one argument, writes output; the check,
    // "-I -m py_compile script", has five parts.
    return cmd.size() == 2 && Is(cmd, "/python") ? Ok("hi\n") : Ok();
  };
  std::optional<CodeExecResult> r = Executor().ExecuteAndTest("python", "print('hi')");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(runner_.calls.size(), 3u);
  const std::string code_dir = FlagValue(runner_.calls[0].req.argv, "--chdir");
  const std::string script = code_dir + "/verify.py";
  const std::string python = bin_ + "/python";
  EXPECT_EQ(runner_.Inners(),
            (Argv{bin_ + "/bwrap --version", python + " -I -m py_compile " + script,
                  python + " " + script}));
  for (const FakeRunner::Call& c : runner_.calls) {
    EXPECT_EQ(FlagValue(c.req.argv, "--chdir"), code_dir);
  }
  // The check runs under the 60-second command limit and finds only the script in the directory.
  EXPECT_EQ(runner_.calls[1].req.time_limit.count(), 60 * kSecond);
  EXPECT_EQ(runner_.calls[1].files,
            (std::map<std::string, std::string>{{"verify.py", "print('hi')"}}));
  EXPECT_EQ(runner_.calls[2].req.time_limit.count(), 10 * kSecond);
  // The run's command ends with "prlimit --nproc=64 -- python script", so prlimit is fifth from
  // the end.
  EXPECT_EQ(runner_.calls[2].req.argv[runner_.calls[2].req.argv.size() - 5], bin_ + "/prlimit");
  EXPECT_TRUE(WorkEmpty());

  CodeExecResult want;
  want.language = "python";
  want.compiled = true;
  want.ran = true;
  want.linted = true;
  want.output = "hi\n";
  // Probe and check; the run after them is not counted.
  want.duration_ns = 2 * kSecond;
  EXPECT_EQ(*r, want);
}

TEST_F(CodeExecTest, ScriptSyntaxErrorStopsBeforeRun) {
  Install({"python3", "node", "bwrap", "prlimit"});
  for (std::string language : {"python", "javascript"}) {
    SCOPED_TRACE(language);
    runner_.calls.clear();
    runner_.respond = [](const Argv& cmd) {
      // The probe, whose inner command is bwrap --version, succeeds, and every later command fails
      // with six lines, the first indented.
      return Is(cmd, "/bwrap") ? Ok() : Fail("  a\nb\nc\nd\ne\nf\n");
    };
    std::optional<CodeExecResult> r = Executor().ExecuteAndTest(language, "x(");
    ASSERT_TRUE(r.has_value());
    // Probe and check only; a failed check means no run.
    ASSERT_EQ(runner_.calls.size(), 2u);
    const Argv& check = runner_.calls[1].inner;
    EXPECT_EQ(fs::path(check.back()).filename().string(),
              language == "python" ? "verify.py" : "verify.js");
    EXPECT_EQ(check[0], bin_ + (language == "python" ? "/python3" : "/node"));
    EXPECT_EQ(check[1], language == "python" ? "-I" : "--check");
    CodeExecResult want;
    want.language = language;
    // The error loses the leading spaces and is cut to five lines; compiled, ran and linted all
    // stay false, although a passing check sets linted.
    want.error = "a\nb\nc\nd\ne";
    want.duration_ns = 2 * kSecond;
    EXPECT_EQ(*r, want);
    EXPECT_TRUE(WorkEmpty());
  }
}

TEST_F(CodeExecTest, OtherLanguagesAreNotExecuted) {
  Install({"go", "python3", "node", "bwrap", "prlimit"});
  // Languages are compared exactly: "py", "Go" and the empty name match none of the three.
  for (std::string language : {"py", "rust", "Go", ""}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(Executor().ExecuteAndTest(language, "x"), std::nullopt);
  }
  // For an unknown language not even the sandbox probe runs.
  EXPECT_TRUE(runner_.calls.empty());
}

}  // namespace
}  // namespace qor::runtime
