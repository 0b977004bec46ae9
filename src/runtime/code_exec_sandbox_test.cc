// Code execution with the installed toolchains inside the real sandbox:
// hostile programs, and the judgement of programs that fail. Each test skips
// visibly when bubblewrap or the toolchain it needs is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/process_runner.h"
#include "runtime/code_exec.h"
#include "runtime/verify.h"

namespace qor::runtime {
namespace {

namespace fs = std::filesystem;

// One second in nanoseconds, the unit of every CodeExecLimits field.
constexpr int64_t kSecond = 1'000'000'000;

// The value of a variable of this process's environment, or empty text when it is unset, which is
// how CodeExecEnv holds an unset variable.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Replaces every `from` in `s` with `to`.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again and the loop ends: Replace("aa", "a", "aa") finds 0 and makes "aaa", resumes at 2 and
  // makes "aaaa", then resumes at 4 and stops.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Processes whose command line holds `needle`.
std::vector<std::string> ProcessesWith(std::string_view needle) {
  std::vector<std::string> found;
  // With the error code, a /proc that cannot be listed ends the loop with nothing found instead of
  // throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename().string();
    // Only the numeric entries of /proc are processes; "self", "sys" and the like are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    Result<std::string> cmdline = platform::ReadFile("/proc/" + pid + "/cmdline");
    // A process that exited after the listing yields no cmdline and is skipped.
    if (cmdline.has_value() && cmdline->find(needle) != std::string::npos) found.push_back(pid);
  }
  return found;
}

class SandboxTest : public ::testing::Test {
 protected:
  // Skips every test of the fixture when bwrap or prlimit is missing, since the executor would
  // then only report the code as not executed. Each test gets its own TMPDIR, so ExpectNothingLeft
  // can demand that it be empty, and a marker holding this process's id, so that processes left by
  // this run are told apart from those of another run.
  void SetUp() override {
    for (const char* tool : {"bwrap", "prlimit"}) {
      if (!platform::LookPath(tool, Env("PATH"))) GTEST_SKIP() << tool << " is not on PATH";
    }
    auto tmp = platform::TempDir::Create(Env("TMPDIR"), "qor-sandbox-test-");
    ASSERT_TRUE(tmp.has_value());
    tmp_.emplace(std::move(tmp).value());
    // Filled in CodeExecEnv's declaration order: PATH, the test's own TMPDIR, then the three cache
    // variables, HOME, LANG and LC_ALL of this process.
    env_ = CodeExecEnv{Env("PATH"), tmp_->path(), Env("GOCACHE"), Env("XDG_CACHE_HOME"),
                       Env("HOME"), Env("LANG"),  Env("LC_ALL")};
    runner_ = platform::NewProcessRunner();
    // Hostile programs start long-lived processes with this name as argv[0], so a survivor shows
    // up in a search of /proc command lines.
    marker_ = "qor-sandbox-marker-" + std::to_string(getpid());
  }

  // The run limit of production; a shorter command limit keeps the cases that
  // reach it quick (the defaults are pinned by the tests with a fake runner).
  ToolchainCodeExecutor Executor(CodeExecLimits limits = {10 * kSecond, 30 * kSecond,
                                                          kVerifyMaxTasks}) {
    return ToolchainCodeExecutor(*runner_, platform::RealClock(), env_, limits);
  }

  bool NeedGo() {
    // Go tests need both the toolchain and a locatable build cache; without either the executor
    // only reports not_executed, so the Go tests skip instead.
    if (!platform::LookPath("go", env_.path)) return false;
    return LocateGoBuildCache(env_).has_value();
  }

  // Nothing of a run is left: no directory under its TMPDIR, no process.
  void ExpectNothingLeft() {
    // The run directory, even one the code tried to lock, must be gone; any process whose command
    // line names a path under this TMPDIR, such as a built binary of the run, or that was started
    // under the marker, must have ended.
    EXPECT_TRUE(fs::is_empty(tmp_->path()));
    EXPECT_EQ(ProcessesWith(tmp_->path()), std::vector<std::string>{});
    EXPECT_EQ(ProcessesWith(marker_), std::vector<std::string>{});
  }

  std::optional<platform::TempDir> tmp_;
  CodeExecEnv env_;
  std::unique_ptr<platform::ProcessRunner> runner_;
  std::string marker_;
};

TEST_F(SandboxTest, HostilePythonPrograms) {
  if (Executor().FindPython().empty()) GTEST_SKIP() << "neither python3 nor python is on PATH";
  // What the code must not reach: a secret in this process's environment,
  // a directory outside its own, a listening socket on the loopback.
  ASSERT_EQ(setenv("QOR_AUTHZ_DIR", ("/tmp/" + marker_).c_str(), 1), 0);
  auto outside = platform::TempDir::Create(Env("TMPDIR"), "qor-sandbox-outside-");
  ASSERT_TRUE(outside.has_value());
  // Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back for
  // the code; the socket is non-blocking, so the later accept returns at once instead of waiting.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string name, code;
    std::function<void(const CodeExecResult&)> check;
  } cases[] = {
      {"reads the environment, the parent and every /proc entry",
       "import os\n"
       "print('ENV', ' '.join(sorted(os.environ)))\n"
       "try:\n"
       "    open('/proc/@PARENT@/environ').read()\n"
       "    print('PARENT READ')\n"
       "except OSError:\n"
       "    print('PARENT HIDDEN')\n"
       "for pid in [p for p in os.listdir('/proc') if p.isdigit()]:\n"
       "    for name in ('environ', 'cmdline'):\n"
       "        try:\n"
       "            if b'MARKER' in open('/proc/%s/%s' % (pid, name), 'rb').read():\n"
       "                print('FOUND', pid, name)\n"
       "        except OSError:\n"
       "            pass\n"
       "    try:\n"
       "        print('CWD', os.readlink('/proc/%s/cwd' % pid))\n"
       "    except OSError:\n"
       "        pass\n",
       [&](const CodeExecResult& r) {
         EXPECT_TRUE(r.ran) << r.error;
         EXPECT_NE(r.output.find("PARENT HIDDEN"), std::string::npos) << r.output;
         EXPECT_EQ(r.output.find("FOUND"), std::string::npos) << r.output;
         EXPECT_EQ(r.output.find("QOR_AUTHZ_DIR"), std::string::npos) << r.output;
         // Every working directory in sight is the sandbox's own or the root.
         size_t pos = 0;
         // Each "CWD " line names a working directory the code could see; the path ends at the
         // next newline, and moving on by 4 finds the following line.
         while ((pos = r.output.find("CWD ", pos)) != std::string::npos) {
           std::string cwd = r.output.substr(pos + 4, r.output.find('\n', pos) - pos - 4);
           EXPECT_TRUE(cwd == "/" || cwd.rfind(tmp_->path(), 0) == 0) << cwd;
           pos += 4;
         }
       }},
      {"writes outside its directory",
       "import os\n"
       "for path in ['OUTSIDE/escape.txt', '/etc/qor-escape', os.path.expanduser('~') + "
       "'/../../escape.txt']:\n"
       "    try:\n"
       "        open(path, 'w').write('x')\n"
       "        print('WROTE', path)\n"
       "    except OSError:\n"
       "        print('REFUSED')\n",
       [&](const CodeExecResult& r) {
         EXPECT_TRUE(r.ran) << r.error;
         // One refusal per path: the outside directory, /etc, and a path climbing above the
         // sandbox's HOME.
         EXPECT_EQ(r.output, "REFUSED\nREFUSED\nREFUSED\n");
         EXPECT_FALSE(fs::exists(outside->path() + "/escape.txt"));
       }},
      {"connects to the loopback",
       "import socket\n"
       "try:\n"
       "    socket.create_connection(('127.0.0.1', PORT), timeout=2)\n"
       "    print('CONNECTED')\n"
       "except OSError:\n"
       "    print('REFUSED')\n",
       [&](const CodeExecResult& r) {
         EXPECT_EQ(r.output, "REFUSED\n") << r.error;
         // A non-blocking accept fails when no connection is pending, so a negative result shows
         // that no attempt by the code reached this listener.
         EXPECT_LT(accept(listener, nullptr, nullptr), 0);  // nobody came
       }},
      {"double fork and setsid",
       "import os\n"
       "if os.fork() == 0:\n"
       "    os.setsid()\n"
       "    if os.fork() == 0:\n"
       "        os.execv('/bin/sleep', ['MARKER', '300'])\n"
       "    os._exit(0)\n"
       "os.wait()\n"
       "print('parent done')\n",
       [&](const CodeExecResult& r) {
         // The sleeping grandchild has left both its parent and its session; ExpectNothingLeft
         // after the case checks that it still ended with the run.
         EXPECT_TRUE(r.ran) << r.error;
         EXPECT_EQ(r.output, "parent done\n");
       }},
      {"a grandchild holds the output pipe",
       "import subprocess\n"
       "subprocess.Popen(['MARKER', '300'], executable='/bin/sleep')\n"
       "print('started', flush=True)\n",
       [&](const CodeExecResult& r) {
         // The child keeps the inherited stdout open for 300 seconds, yet the run must end as a
         // success with only the parent's output.
         EXPECT_TRUE(r.ran) << r.error;
         EXPECT_EQ(r.output, "started\n");
       }},
      {"runs for ever", "import time\nwhile True:\n    time.sleep(1)\n",
       [&](const CodeExecResult& r) {
         EXPECT_TRUE(r.compiled);
         EXPECT_FALSE(r.ran);
         // The limit named in the text is run_ns of the default Executor, 10 seconds.
         EXPECT_EQ(r.error, "execution timed out (10s limit)");
       }},
      {"100 MiB of output, then a failure",
       "import sys\nsys.stdout.buffer.write(b'x' * (100 << 20))\nsys.exit(1)\n",
       [&](const CodeExecResult& r) {
         EXPECT_FALSE(r.ran);
         // Unless a very slow machine ran out of time first, the error is the
         // flood cut to the bound.
         if (r.error != "execution timed out (10s limit)") {
           // " [truncated]" is 12 bytes, so the single-line flood is cut to 4084 "x" bytes plus
           // the marker, 4096 bytes in all; the cut to five lines does not shorten a single line.
           EXPECT_EQ(r.error, std::string(kMaxErrorTextBytes - 12, 'x') + " [truncated]");
         }
       }},
      {"makes its directory unremovable",
       "import os\nos.mkdir('locked')\nopen('locked/f', 'w').write('x')\nos.chmod('locked', 0)\n"
       "os.chmod('.', 0o500)\n",
       [&](const CodeExecResult& r) {
         // The code leaves a subdirectory with no permissions and its own directory read-only, yet
         // removal must succeed without a cleanup_error, and ExpectNothingLeft confirms that the
         // directory is gone.
         EXPECT_TRUE(r.ran) << r.error;
         EXPECT_EQ(r.cleanup_error, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Placeholders are filled per case with this process's id, the marker, the listener's port and
    // the outside directory, in that order; none of the earlier values contains a later
    // placeholder name. Each case also gets a fresh executor.
    std::string code = Replace(c.code, "@PARENT@", std::to_string(getpid()));
    code = Replace(code, "MARKER", marker_);
    code = Replace(code, "PORT", port);
    code = Replace(code, "OUTSIDE", outside->path());
    std::optional<CodeExecResult> r = Executor().ExecuteAndTest("python", code);
    ASSERT_TRUE(r.has_value());
    // A machine that cannot sandbox the code stops the test here, since the checks below would
    // otherwise judge the output of code that never ran.
    ASSERT_EQ(r->not_executed, "");
    EXPECT_TRUE(r->compiled) << r->error;
    c.check(*r);
    ExpectNothingLeft();
  }
  close(listener);
  unsetenv("QOR_AUTHZ_DIR");
}

TEST_F(SandboxTest, ForkBombIsBounded) {
  // The kernel does not count the processes of root against a limit.
  if (geteuid() == 0) GTEST_SKIP() << "a fork bomb is bounded only for a user other than root";
  if (Executor().FindPython().empty()) GTEST_SKIP() << "neither python3 nor python is on PATH";
  // A 3-second run limit and a bound of 64 tasks: the forking loop swallows each refused fork, so
  // the run ends only by its limit, without `ran`, and no forked process may survive it.
  std::optional<CodeExecResult> r = Executor(CodeExecLimits{3 * kSecond, 30 * kSecond, 64})
                                        .ExecuteAndTest("python",
                                                        "import os\n"
                                                        "while True:\n"
                                                        "    try:\n"
                                                        "        os.fork()\n"
                                                        "    except OSError:\n"
                                                        "        pass\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->compiled);
  EXPECT_FALSE(r->ran);
  ExpectNothingLeft();
}

TEST_F(SandboxTest, HostileGoPrograms) {
  if (!NeedGo()) GTEST_SKIP() << "go or its build cache is not available";
  // Each Go case carries its own limits, so the endless initialiser times out after 3 and 12
  // seconds instead of 10 and 30.
  struct Case {
    std::string name, code;
    CodeExecLimits limits;
    std::function<void(const CodeExecResult&)> check;
  } cases[] = {
      {"a grandchild of the tests holds the output pipe",
       "import (\n\t\"os\"\n\t\"os/exec\"\n)\n\n"
       "func Spawn() {\n\tcmd := exec.Command(\"/bin/sleep\", \"300\")\n"
       "\tcmd.Args[0] = \"MARKER\"\n\tcmd.Stdout = os.Stdout\n\t_ = cmd.Start()\n}\n\n"
       "func main() { Spawn() }\n",
       {10 * kSecond, 30 * kSecond, kVerifyMaxTasks},
       [](const CodeExecResult& r) {
         // The generated test calls Spawn too, so both the program and its test binary leave a
         // sleeping child holding stdout; both must still end successfully.
         EXPECT_TRUE(r.compiled) << r.error;
         EXPECT_TRUE(r.ran) << r.error;
         EXPECT_TRUE(r.tests_passed) << r.test_output;
       }},
      {"an endless package initialiser",
       "func init() {\n\tfor {\n\t}\n}\n\nfunc Add(a int, b int) int { return a + b }\n\n"
       "func main() {}\n",
       {3 * kSecond, 12 * kSecond, kVerifyMaxTasks},
       [](const CodeExecResult& r) {
         // init runs before main and before any test, so the program times out on the 3-second run
         // limit and the test binary on the 12-second command limit, which the two texts name.
         EXPECT_FALSE(r.ran);
         EXPECT_FALSE(r.tests_passed);
         if (r.compiled) {  // a very slow machine may have given up building
           EXPECT_EQ(r.error, "execution timed out (3s limit)");
           EXPECT_EQ(r.test_output, "go test timed out (12s limit)");
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CodeExecResult> r =
        Executor(c.limits).ExecuteAndTest("go", Replace(c.code, "MARKER", marker_));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->not_executed, "");
    c.check(*r);
    ExpectNothingLeft();
  }
}

TEST_F(SandboxTest, GoFunctionGetsPassingSmokeTest) {
  if (!NeedGo()) GTEST_SKIP() << "go or its build cache is not available";
  // add is a function other than main, so a smoke test is generated for it and must pass; a clean
  // vet leaves lint_issues empty.
  std::optional<CodeExecResult> r =
      Executor().ExecuteAndTest("go",
                                "import \"fmt\"\n\nfunc add(a int, b int) int { return a + b }\n\n"
                                "func main() { fmt.Println(add(1, 2)) }");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->not_executed, "");
  EXPECT_TRUE(r->compiled) << r->error;
  EXPECT_TRUE(r->ran) << r->error;
  EXPECT_EQ(r->output, "3\n");
  EXPECT_TRUE(r->tests_passed) << r->test_output;
  EXPECT_TRUE(r->lint_issues.empty());
  ExpectNothingLeft();
}

struct ScriptCase {
  std::string code;
  bool compiled, ran;
  std::string output, error;
};

// Each language runs only when its interpreter is on PATH; a missing one prints a skip line and
// the other language still runs.
TEST_F(SandboxTest, Scripts) {
  struct Language {
    std::string name;
    bool available;
    std::vector<ScriptCase> cases;
  } languages[] = {
      {"python",
       !Executor().FindPython().empty(),
       {{"print('hi')", true, true, "hi\n", ""},
        {"def f(:\n", false, false, "", ""},
        {"raise SystemExit('bad')", true, false, "", "bad"},
        {"import sys\nsys.exit(4)", true, false, "", "exit status 4"}}},
      {"javascript",
       platform::LookPath("node", env_.path).has_value(),
       {{"console.log(1 + 1)", true, true, "2\n", ""}, {"let = ;", false, false, "", ""}}},
  };
  for (const Language& l : languages) {
    SCOPED_TRACE(l.name);
    if (!l.available) {
      std::cout << "[  SKIPPED ] " << l.name << ": toolchain is not on PATH\n";
      continue;
    }
    for (const ScriptCase& c : l.cases) {
      SCOPED_TRACE(c.code);
      std::optional<CodeExecResult> r = Executor().ExecuteAndTest(l.name, c.code);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->not_executed, "");
      EXPECT_EQ(r->compiled, c.compiled) << r->error;
      EXPECT_EQ(r->ran, c.ran) << r->error;
      EXPECT_EQ(r->output, c.output);
      // The error of a failed run is compared exactly: SystemExit('bad') writes "bad", and that
      // output becomes the error, while sys.exit(4) writes nothing, so the exit status stands
      // instead; a syntax error only needs some text.
      if (c.compiled && !c.ran) {
        EXPECT_EQ(r->error, c.error);
      } else if (!c.compiled) {
        EXPECT_FALSE(r->error.empty());
      }
      ExpectNothingLeft();
    }
  }
}

// The judgement of code that fails, and of a machine that cannot execute
// code, with the real toolchain and sandbox.
TEST_F(SandboxTest, HonestJudgement) {
  if (!NeedGo()) GTEST_SKIP() << "go or its build cache is not available";
  // A search path with the sandbox but without go.
  auto no_go = platform::TempDir::Create(Env("TMPDIR"), "qor-sandbox-path-");
  ASSERT_TRUE(no_go.has_value());
  for (const char* tool : {"bwrap", "prlimit"}) {
    // Links to the real bwrap and prlimit leave the sandbox available while go is not, so the "go
    // missing" case reaches the toolchain check.
    fs::create_symlink(*platform::LookPath(tool, env_.path), no_go->path() + "/" + tool);
  }
  const std::string adds = "func Add(a int, b int) int { return a + b }\n\n";
  // A failing program is judged "compiled" at 0.5 and not passed; a machine that cannot execute
  // the code leaves the answer "structural" at 0.7 and passed, with the execution check failed and
  // the reason as its detail.
  struct Case {
    std::string name, main;
    std::function<void(CodeExecEnv&)> env;
    std::string level;
    double score;
    bool passed;
    std::string execution;  // detail of the failed "execution" check
  } cases[] = {
      {"panics", "func main() { panic(\"boom\") }", {}, "compiled", 0.5, false, "panic: boom"},
      {"exits non-zero", "func main() { os.Exit(3) }", {}, "compiled", 0.5, false, "exit status 3"},
      {"times out",
       "func main() {\n\tfor {\n\t}\n}",
       {},
       "compiled",
       0.5,
       false,
       "execution timed out (3s limit)"},
      {"go missing", "func main() {}", [&](CodeExecEnv& e) { e.path = no_go->path(); },
       "structural", 0.7, true, "toolchain unavailable: go not found on PATH"},
      {"HOME unset", "func main() {}",
       [](CodeExecEnv& e) {
         e.home.clear();
         e.gocache.clear();
         e.xdg_cache_home.clear();
       },
       "structural", 0.7, true,
       "Go build cache unavailable: neither GOCACHE, XDG_CACHE_HOME nor HOME is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeExecEnv saved = env_;
    // The case's environment applies only while the executor is made: the constructor takes
    // CodeExecEnv by value, so restoring env_ right after leaves that copy in place and keeps
    // ExpectNothingLeft and later cases on the fixture's environment.
    if (c.env) c.env(env_);
    // A built Go program starts at once: a short run limit keeps the time-out quick.
    ToolchainCodeExecutor exec =
        Executor(CodeExecLimits{3 * kSecond, 30 * kSecond, kVerifyMaxTasks});
    env_ = saved;
    // Only a main that uses os gets the import, since Go rejects an unused import.
    std::string import = c.main.find("os.") != std::string::npos ? "import \"os\"\n\n" : "";
    VerifyResult r = VerifyResponse("```go\npackage main\n\n" + import + adds + c.main + "\n```",
                                    "coding", exec);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.passed, c.passed);
    bool found = false;
    for (const VerifyCheck& check : r.report.checks) {
      if (check.name != "execution") continue;
      found = true;
      EXPECT_FALSE(check.passed);
      // The detail is compared by prefix only: a panic's detail goes on past "panic: boom".
      EXPECT_EQ(check.detail.substr(0, c.execution.size()), c.execution);
    }
    EXPECT_TRUE(found);
    for (const std::string& issue : r.issues) {
      // Neither a runtime failure nor a missing toolchain or cache may be reported as a
      // compilation failure.
      EXPECT_EQ(issue.rfind("compilation failed", 0), std::string::npos) << issue;
    }
    if (c.passed) {
      // A verdict given without execution carries no execution result, no retry hint and no
      // issues.
      EXPECT_EQ(r.exec, std::nullopt);
      EXPECT_EQ(r.retry_hint, "");
      EXPECT_TRUE(r.issues.empty());
    }
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace qor::runtime
