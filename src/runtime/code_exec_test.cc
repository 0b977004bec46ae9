#include "runtime/code_exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/process_runner.h"
#include "testing/fake_clock.h"

namespace qor::runtime {
namespace {

namespace fs = std::filesystem;
using platform::ProcessRequest;
using platform::ProcessResult;

constexpr int64_t kSecond = 1'000'000'000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

ProcessResult Ok(std::string output = {}) {
  ProcessResult r;
  r.success = true;
  r.exit_code = 0;
  r.output = std::move(output);
  return r;
}

ProcessResult Fail(std::string output, int code = 1) {
  ProcessResult r;
  r.exit_code = code;
  r.output = std::move(output);
  return r;
}

ProcessResult NotStarted() {
  ProcessResult r;
  r.start_error = Error(platform::kProcessStart, "go");
  return r;
}

// Records every request with the files its working directory (or, for a
// syntax check run from this process's directory, the script's directory)
// held at that moment; each call advances the clock by one second.
class FakeRunner final : public platform::ProcessRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::string dir;
    int64_t limit_ns = 0;
    std::map<std::string, std::string> files;
    std::vector<std::string> unset_env;
  };

  explicit FakeRunner(testing::FakeClock& clock) : clock_(clock) {}

  ProcessResult Run(const ProcessRequest& req) override {
    Call call{req.argv, req.dir, req.time_limit.count(), {}, req.unset_env};
    std::string dir = req.dir.empty() ? fs::path(req.argv.back()).parent_path().string() : req.dir;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      call.files[entry.path().filename().string()] = *platform::ReadFile(entry.path().string());
    }
    calls.push_back(std::move(call));
    clock_.Advance(kSecond);
    return respond ? respond(req) : Ok();
  }

  std::function<ProcessResult(const ProcessRequest&)> respond;
  std::vector<Call> calls;

 private:
  testing::FakeClock& clock_;
};

class CodeExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = platform::TempDir::Create(Env("TMPDIR"), "qor-exec-test-");
    ASSERT_TRUE(tmp.has_value());
    root_.emplace(std::move(tmp).value());
    bin_ = root_->path() + "/bin";
    work_ = root_->path() + "/work";
    fs::create_directory(bin_);
    fs::create_directory(work_);
  }

  // Places an executable named `name` on the fake search path.
  void Install(const std::string& name) {
    ASSERT_TRUE(platform::WriteFile(bin_ + "/" + name, "#!/bin/sh\n", 0755).has_value());
  }

  ToolchainCodeExecutor Executor() { return ToolchainCodeExecutor(runner_, clock_, bin_, work_); }

  bool WorkEmpty() { return fs::is_empty(work_); }

  testing::FakeClock clock_;
  FakeRunner runner_{clock_};
  std::optional<platform::TempDir> root_;
  std::string bin_, work_;
};

std::vector<std::vector<std::string>> Argvs(const FakeRunner& r) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : r.calls) out.push_back(c.argv);
  return out;
}

TEST_F(CodeExecTest, GoFullPipeline) {
  runner_.respond = [](const ProcessRequest& req) {
    if (req.argv[1] == "run") return Ok("3\n  \n");
    if (req.argv[1] == "test") return Ok("=== RUN   Test_add\n--- PASS: Test_add\nPASS\nok\n");
    return Ok();
  };
  auto exec = Executor();
  std::optional<CodeExecResult> r =
      exec.ExecuteAndTest("go", "func add(a int, b int) int {\n\treturn a + b\n}");
  ASSERT_TRUE(r.has_value());

  const std::string prepared =
      "package main\n\nfunc add(a int, b int) int {\n\treturn a + b\n}\n\nfunc main() {}\n";
  EXPECT_EQ(Argvs(runner_), (std::vector<std::vector<std::string>>{
                                {"go", "mod", "init", "qor-verify"},
                                {"go", "vet", "./..."},
                                {"go", "build", "-o", "/dev/null", "."},
                                {"go", "run", "."},
                                {"go", "test", "-v", "-timeout", "10s", "."},
                            }));
  const std::string dir = runner_.calls[0].dir;
  EXPECT_EQ(fs::path(dir).parent_path().string(), work_);
  EXPECT_EQ(fs::path(dir).filename().string().rfind("qor-verify-", 0), 0u);
  for (size_t i = 0; i < runner_.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runner_.calls[i].dir, dir);
    EXPECT_EQ(runner_.calls[i].limit_ns, i == 3 ? 10 * kSecond : 0);
  }
  EXPECT_EQ(runner_.calls[0].files, (std::map<std::string, std::string>{{"main.go", prepared}}));
  EXPECT_EQ(runner_.calls[4].files.at("main_test.go"),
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
  want.test_output = "=== RUN   Test_add\n--- PASS: Test_add\nPASS\nok";
  want.linted = true;
  want.output = "3\n  \n";
  want.duration_ns = 3 * kSecond;  // module, vet and build; not the run and tests
  EXPECT_EQ(*r, want);
  // Code written by a model never sees the model services' keys.
  for (const FakeRunner::Call& c : runner_.calls) {
    EXPECT_EQ(c.unset_env, (std::vector<std::string>{"OPENAI_API_KEY", "ANTHROPIC_API_KEY"}));
  }
}

TEST_F(CodeExecTest, GoFailures) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string name, code;
    std::function<ProcessResult(const ProcessRequest&)> respond;
    size_t calls;
    CodeExecResult want;
  } cases[] = {
      {"vet and build fail",
       "package main\n\nfunc main() { x }",
       [&](const ProcessRequest& req) {
         return req.argv[1] == "vet" || req.argv[1] == "build" ? Fail(twelve) : Ok();
       },
       3,
       {"go",
        false,
        false,
        false,
        "",
        true,
        {"line 1\nline 2\nline 3\nline 4\nline 5"},
        "",
        "line 1\nline 2\nline 3\nline 4\nline 5",
        3 * kSecond}},
      {"go missing",
       "package main\n\nfunc main() {}",
       [](const ProcessRequest&) { return NotStarted(); },
       3,
       {"go", false, false, false, "", true, {""}, "", "", 3 * kSecond}},
      {"run times out, tests still run",
       "package main\n\nfunc spin() { for {} }\n\nfunc main() { spin() }",
       [](const ProcessRequest& req) {
         if (req.argv[1] == "run") {
           ProcessResult r = Fail("partial output");
           r.timed_out = true;
           return r;
         }
         return req.argv[1] == "test" ? Fail("\n# qor-verify\nno test files\n") : Ok();
       },
       5,
       {"go",
        true,
        false,
        false,
        "# qor-verify\nno test files",
        true,
        {},
        "",
        "execution timed out (10s limit)",
        3 * kSecond}},
      {"run fails, only main: no tests",
       "package main\n\nfunc main() { panic(1) }",
       [](const ProcessRequest& req) {
         return req.argv[1] == "run" ? Fail("panic: 1\n\ngoroutine 1\nmain.main()\n\t/x\n\t/y\n")
                                     : Ok();
       },
       4,
       {"go",
        true,
        false,
        false,
        "",
        true,
        {},
        "",
        "panic: 1\n\ngoroutine 1\nmain.main()\n\t/x",
        3 * kSecond}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.calls.clear();
    runner_.respond = c.respond;
    auto exec = Executor();
    std::optional<CodeExecResult> r = exec.ExecuteAndTest("go", c.code);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(runner_.calls.size(), c.calls);
    EXPECT_EQ(*r, c.want);
    EXPECT_TRUE(WorkEmpty());
  }
}

TEST_F(CodeExecTest, PythonUsesFirstInterpreterFound) {
  struct Case {
    std::vector<std::string> installed;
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
    for (const std::string& name : c.installed) Install(name);
    EXPECT_EQ(Executor().FindPython(), c.want);
  }
}

TEST_F(CodeExecTest, PythonCheckThenRun) {
  Install("python");
  runner_.respond = [](const ProcessRequest& req) {
    return req.argv.size() == 2 ? Ok("hi\n") : Ok();
  };
  auto exec = Executor();
  std::optional<CodeExecResult> r = exec.ExecuteAndTest("python", "print('hi')");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(runner_.calls.size(), 2u);
  const std::string dir = fs::path(runner_.calls[0].argv.back()).parent_path().string();
  const std::string script = dir + "/verify.py";
  EXPECT_EQ(Argvs(runner_), (std::vector<std::vector<std::string>>{
                                {"python", "-m", "py_compile", script},
                                {"python", script},
                            }));
  EXPECT_EQ(runner_.calls[0].dir, "");
  EXPECT_EQ(runner_.calls[0].limit_ns, 0);
  EXPECT_EQ(runner_.calls[0].files,
            (std::map<std::string, std::string>{{"verify.py", "print('hi')"}}));
  EXPECT_EQ(runner_.calls[1].dir, dir);
  EXPECT_EQ(runner_.calls[1].limit_ns, 10 * kSecond);
  EXPECT_EQ(fs::path(dir).parent_path().string(), work_);
  EXPECT_TRUE(WorkEmpty());

  CodeExecResult want;
  want.language = "python";
  want.compiled = true;
  want.ran = true;
  want.linted = true;
  want.output = "hi\n";
  want.duration_ns = kSecond;
  EXPECT_EQ(*r, want);
}

TEST_F(CodeExecTest, ScriptSyntaxErrorStopsBeforeRun) {
  Install("python3");
  Install("node");
  for (std::string language : {"python", "javascript"}) {
    SCOPED_TRACE(language);
    runner_.calls.clear();
    runner_.respond = [](const ProcessRequest&) { return Fail("  a\nb\nc\nd\ne\nf\n"); };
    std::optional<CodeExecResult> r = Executor().ExecuteAndTest(language, "x(");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(runner_.calls.size(), 1u);
    std::string file = language == "python" ? "verify.py" : "verify.js";
    EXPECT_EQ(fs::path(runner_.calls[0].argv.back()).filename().string(), file);
    EXPECT_EQ(runner_.calls[0].argv[0], language == "python" ? "python3" : "node");
    EXPECT_EQ(runner_.calls[0].argv[1], language == "python" ? "-m" : "--check");
    CodeExecResult want;
    want.language = language;
    want.error = "a\nb\nc\nd\ne";
    want.duration_ns = kSecond;
    EXPECT_EQ(*r, want);
    EXPECT_TRUE(WorkEmpty());
  }
}

TEST_F(CodeExecTest, NoResultWithoutToolchainOrWorkingDirectory) {
  // No interpreter and no node on the search path; another language has no executor.
  for (std::string language : {"python", "javascript", "py", "rust", "Go", ""}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(Executor().ExecuteAndTest(language, "x"), std::nullopt);
  }
  // The working directory cannot be made.
  Install("python3");
  ToolchainCodeExecutor broken(runner_, clock_, bin_, root_->path() + "/missing");
  EXPECT_EQ(broken.ExecuteAndTest("go", "package main"), std::nullopt);
  EXPECT_EQ(broken.ExecuteAndTest("python", "print(1)"), std::nullopt);
  EXPECT_TRUE(runner_.calls.empty());
}

// A few runs with the installed toolchains, to pin the commands against the
// real programs.
class RealToolchainTest : public ::testing::Test {
 protected:
  void SetUp() override { runner_ = platform::NewProcessRunner(); }
  ToolchainCodeExecutor Executor() {
    return ToolchainCodeExecutor(*runner_, platform::RealClock(), Env("PATH"), Env("TMPDIR"));
  }
  std::unique_ptr<platform::ProcessRunner> runner_;
};

TEST_F(RealToolchainTest, GoFunctionGetsPassingSmokeTest) {
  if (!platform::LookPath("go", Env("PATH"))) GTEST_SKIP() << "go is not on PATH";
  std::optional<CodeExecResult> r =
      Executor().ExecuteAndTest("go",
                                "import \"fmt\"\n\nfunc add(a int, b int) int { return a + b }\n\n"
                                "func main() { fmt.Println(add(1, 2)) }");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->compiled) << r->error;
  EXPECT_TRUE(r->ran) << r->error;
  EXPECT_EQ(r->output, "3\n");
  EXPECT_TRUE(r->tests_passed) << r->test_output;
  EXPECT_TRUE(r->lint_issues.empty());
}

struct ScriptCase {
  std::string code;
  bool compiled, ran;
  std::string output;
};

void RunScripts(ToolchainCodeExecutor exec, const std::string& language,
                const std::vector<ScriptCase>& cases) {
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.code);
    std::optional<CodeExecResult> r = exec.ExecuteAndTest(language, c.code);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->compiled, c.compiled) << r->error;
    EXPECT_EQ(r->ran, c.ran) << r->error;
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->error.empty(), c.ran);
  }
}

TEST_F(RealToolchainTest, Python) {
  if (Executor().FindPython().empty()) GTEST_SKIP() << "neither python3 nor python is on PATH";
  RunScripts(Executor(), "python",
             {{"print('hi')", true, true, "hi\n"},
              {"def f(:\n", false, false, ""},
              {"raise SystemExit('bad')", true, false, ""}});
}

TEST_F(RealToolchainTest, JavaScript) {
  if (!platform::LookPath("node", Env("PATH"))) GTEST_SKIP() << "node is not on PATH";
  RunScripts(Executor(), "javascript",
             {{"console.log(1 + 1)", true, true, "2\n"}, {"let = ;", false, false, ""}});
}

}  // namespace
}  // namespace qor::runtime
