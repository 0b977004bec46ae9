#include "runtime/code_exec.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/process_runner.h"

namespace qor::runtime {
namespace {

// Bytes of combined output kept from one command; the rest is read and
// dropped, so a program that floods its output cannot exhaust memory.
constexpr size_t kMaxCommandOutput = 16u << 20;

}  // namespace

CodeExecutor::~CodeExecutor() = default;

ToolchainCodeExecutor::ToolchainCodeExecutor(platform::ProcessRunner& runner,
                                             platform::Clock& clock, std::string search_path,
                                             std::string tmpdir)
    : runner_(runner),
      clock_(clock),
      search_path_(std::move(search_path)),
      tmpdir_(std::move(tmpdir)) {}

std::optional<CodeExecResult> ToolchainCodeExecutor::ExecuteAndTest(std::string_view language,
                                                                    std::string_view code) {
  if (language == "go") return ExecuteGo(code);
  if (language == "python") return ExecutePython(code);
  if (language == "javascript") return ExecuteJavaScript(code);
  return std::nullopt;
}

platform::ProcessResult ToolchainCodeExecutor::Command(const std::string& dir,
                                                       std::vector<std::string> argv,
                                                       int64_t limit_ns) {
  platform::ProcessRequest req;
  req.argv = std::move(argv);
  req.dir = dir;
  req.time_limit = std::chrono::nanoseconds(limit_ns);
  req.max_output_bytes = kMaxCommandOutput;
  // The code comes from a model: it must not see the model services' keys.
  req.unset_env = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY"};
  return runner_.Run(req);
}

bool ToolchainCodeExecutor::RunWithTimeout(const std::string& dir, const std::string& program,
                                           const std::vector<std::string>& args,
                                           CodeExecResult& result, int64_t limit_ns) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessResult run = Command(dir, std::move(argv), limit_ns);
  if (run.timed_out) {
    result.error = "execution timed out (" + FormatDuration(limit_ns) + " limit)";
    return false;
  }
  if (!run.success) {
    result.error = CleanCompilerError(run.output);
    return false;
  }
  result.output = std::move(run.output);
  return true;
}

std::optional<CodeExecResult> ToolchainCodeExecutor::ExecuteGo(std::string_view code) {
  CodeExecResult result;
  result.language = "go";
  int64_t start = clock_.MonotonicNanos();

  std::string prepared = PrepareGoCode(code);
  Result<platform::TempDir> tmp = platform::TempDir::Create(tmpdir_, "qor-verify-");
  if (!tmp.has_value()) return std::nullopt;
  const std::string& dir = tmp->path();
  if (!platform::WriteFile(dir + "/main.go", prepared, 0644).has_value()) return std::nullopt;

  (void)Command(dir, {"go", "mod", "init", "qor-verify"}, 0);
  platform::ProcessResult vet = Command(dir, {"go", "vet", "./..."}, 0);
  if (!vet.success) result.lint_issues.push_back(CleanCompilerError(vet.output));
  result.linted = true;
  platform::ProcessResult build = Command(dir, {"go", "build", "-o", "/dev/null", "."}, 0);
  result.duration_ns = clock_.MonotonicNanos() - start;
  if (!build.success) {
    result.compiled = false;
    result.error = CleanCompilerError(build.output);
    return result;
  }

  result.compiled = true;
  result.ran = RunWithTimeout(dir, "go", {"run", "."}, result, kVerifyRunLimitNs);
  std::optional<TestResult> tests = AutoTestGo(prepared, dir);
  if (tests.has_value()) {
    result.tests_passed = tests->passed;
    result.test_output = std::move(tests->output);
  }
  return result;
}

std::optional<TestResult> ToolchainCodeExecutor::AutoTestGo(std::string_view code,
                                                            const std::string& dir) {
  std::optional<std::string> file = GenerateGoTestFile(code);
  if (!file.has_value()) return std::nullopt;
  if (!platform::WriteFile(dir + "/main_test.go", *file, 0644).has_value()) return std::nullopt;
  platform::ProcessResult run = Command(dir, {"go", "test", "-v", "-timeout", "10s", "."}, 0);
  return TestResult{run.success, CleanCompilerError(run.output)};
}

std::optional<CodeExecResult> ToolchainCodeExecutor::ExecuteScript(
    std::string_view language, const std::string& program, std::string_view file_name,
    std::vector<std::string> check, std::string_view code, int64_t start) {
  CodeExecResult result;
  result.language = std::string(language);
  Result<platform::TempDir> tmp = platform::TempDir::Create(tmpdir_, "qor-verify-");
  if (!tmp.has_value()) return std::nullopt;
  const std::string& dir = tmp->path();
  std::string path = dir + "/" + std::string(file_name);
  if (!platform::WriteFile(path, code, 0644).has_value()) return std::nullopt;

  check.insert(check.begin(), program);
  check.push_back(path);
  platform::ProcessResult syntax = Command("", std::move(check), 0);
  result.duration_ns = clock_.MonotonicNanos() - start;
  if (!syntax.success) {
    result.compiled = false;
    result.error = CleanCompilerError(syntax.output);
    return result;
  }
  result.compiled = true;
  result.ran = RunWithTimeout(dir, program, {path}, result, kVerifyRunLimitNs);
  result.linted = true;
  return result;
}

std::optional<CodeExecResult> ToolchainCodeExecutor::ExecutePython(std::string_view code) {
  int64_t start = clock_.MonotonicNanos();
  std::string python = FindPython();
  if (python.empty()) return std::nullopt;
  return ExecuteScript("python", python, "verify.py", {"-m", "py_compile"}, code, start);
}

std::optional<CodeExecResult> ToolchainCodeExecutor::ExecuteJavaScript(std::string_view code) {
  if (!platform::LookPath("node", search_path_).has_value()) return std::nullopt;
  int64_t start = clock_.MonotonicNanos();
  return ExecuteScript("javascript", "node", "verify.js", {"--check"}, code, start);
}

std::string ToolchainCodeExecutor::FindPython() const {
  if (platform::LookPath("python3", search_path_).has_value()) return "python3";
  if (platform::LookPath("python", search_path_).has_value()) return "python";
  return "";
}

}  // namespace qor::runtime
