#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::platform {
class Clock;
class ProcessRunner;
struct ProcessResult;
}  // namespace qor::platform

namespace qor::runtime {

// The outcome of executing one block of code with a local toolchain.
struct CodeExecResult {
  std::string language;  // "go", "python" or "javascript"
  // The build (Go) or the syntax check (Python, JavaScript) succeeded.
  bool compiled = false;
  // The program ran to a successful end within the time limit.
  bool ran = false;
  // Generated tests existed and passed (Go only).
  bool tests_passed = false;
  // First 5 lines of the test run's combined output (Go only).
  std::string test_output;
  // A lint pass took place.
  bool linted = false;
  // Go only: at most one entry, the first 5 lines of a failing vet's output.
  std::vector<std::string> lint_issues;
  // Whole combined output of a successful run.
  std::string output;
  // First 5 lines of the failing build, syntax check or run, or the time-out
  // text; empty when nothing failed.
  std::string error;
  // Nanoseconds from the start of the execution to the end of the build or
  // syntax check.
  int64_t duration_ns = 0;

  bool operator==(const CodeExecResult&) const = default;
};

// One parameter of a Go function; `name` is empty when the parameter text held
// a single word (then that word is the type).
struct FuncParam {
  std::string name;
  std::string type;

  bool operator==(const FuncParam&) const = default;
};

// One top-level Go function as written in the source.
struct FuncSignature {
  std::string name;
  std::vector<FuncParam> params;  // declaration order
  std::string returns;            // text between ")" and "{", trimmed; may be empty

  bool operator==(const FuncSignature&) const = default;
};

// The outcome of running generated Go tests.
struct TestResult {
  bool passed = false;
  std::string output;  // cleaned combined output

  bool operator==(const TestResult&) const = default;
};

// Executes the main code block of a coding answer. Implementations may launch
// programs; calls come from one thread at a time.
class CodeExecutor {
 public:
  virtual ~CodeExecutor();
  // Executes code of `language` ("go", "python", "javascript", compared
  // exactly). Absent for any other language and when the toolchain or the
  // working files cannot be set up.
  virtual std::optional<CodeExecResult> ExecuteAndTest(std::string_view language,
                                                       std::string_view code) = 0;
};

// The real executor: vets, builds, runs and tests Go code with `go`; checks and
// runs Python with the first of python3/python on the search path and
// JavaScript with `node`. Each execution works in a fresh "qor-verify-*"
// temporary directory removed afterwards; runs are killed after 10 seconds.
class ToolchainCodeExecutor final : public CodeExecutor {
 public:
  // `search_path` is the value of PATH, used to find python3, python and
  // node; `tmpdir` the value of TMPDIR for the working directories ("/tmp"
  // when empty). The runner and clock must outlive the executor.
  ToolchainCodeExecutor(platform::ProcessRunner& runner, platform::Clock& clock,
                        std::string search_path, std::string tmpdir);

  std::optional<CodeExecResult> ExecuteAndTest(std::string_view language,
                                               std::string_view code) override;

  std::optional<CodeExecResult> ExecuteGo(std::string_view code);
  std::optional<CodeExecResult> ExecutePython(std::string_view code);
  std::optional<CodeExecResult> ExecuteJavaScript(std::string_view code);

  // "python3" when found on the search path, else "python" when found, else "".
  std::string FindPython() const;

 private:
  // Runs one command in `dir` ("" keeps this process's working directory),
  // killed after `limit_ns` when that is positive.
  platform::ProcessResult Command(const std::string& dir, std::vector<std::string> argv,
                                  int64_t limit_ns);
  // Syntax check (`program check... file`) and run of a script language.
  std::optional<CodeExecResult> ExecuteScript(std::string_view language, const std::string& program,
                                              std::string_view file_name,
                                              std::vector<std::string> check, std::string_view code,
                                              int64_t start);
  // Runs `program args` in `dir` for at most `limit_ns`; records `output` on
  // success or `error` (cleaned output, or the time-out text) on failure.
  bool RunWithTimeout(const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args, CodeExecResult& result,
                      int64_t limit_ns);
  // Generates tests for the prepared Go code in `dir` and runs them; absent
  // when no test could be generated or the test file cannot be written.
  std::optional<TestResult> AutoTestGo(std::string_view code, const std::string& dir);

  platform::ProcessRunner& runner_;
  platform::Clock& clock_;
  std::string search_path_;
  std::string tmpdir_;
};

// Time limit of a verification run, in nanoseconds (10 seconds).
inline constexpr int64_t kVerifyRunLimitNs = 10'000'000'000;

// Output without surrounding white space, cut to its first 5 lines.
std::string CleanCompilerError(std::string_view output);

// Puts "package main\n\n" before code without "package ", and appends an empty
// main function to code that has functions but no main.
std::string PrepareGoCode(std::string_view code);

// Top-level function signatures of Go code, in order of appearance.
std::vector<FuncSignature> ExtractFuncSignatures(std::string_view code);

// The whole generated test file for prepared Go code; absent when no function
// other than main is found.
std::optional<std::string> GenerateGoTestFile(std::string_view code);

// Source text of one generated test function.
std::string GenerateFuncTest(const FuncSignature& sig);

// Whether a parameter name looks like a file path.
bool IsFilePathParam(std::string_view name);

// Call arguments: file-path string parameters get `file_expr`, others their
// default value; joined with ", ".
std::string BuildTestArgs(const std::vector<FuncParam>& params, std::string_view file_expr);
// Call arguments, every parameter its default value.
std::string BuildTestArgsDefault(const std::vector<FuncParam>& params);

// A Go literal usable for a parameter of `type`.
std::string DefaultValue(std::string_view type);

}  // namespace qor::runtime
