#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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
  // Why the code was not executed through no fault of its own (toolchain,
  // sandbox or Go build cache unavailable, working files not made), e.g.
  // "sandbox unavailable: bwrap not found on PATH"; empty when it was. When
  // set, only `language` is set besides it.
  std::string not_executed;
  // Why the run directory could not be removed afterwards; empty when it was.
  std::string cleanup_error;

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
  // exactly). Absent for any other language; a result with `not_executed` set
  // when the machine cannot execute the code.
  virtual std::optional<CodeExecResult> ExecuteAndTest(std::string_view language,
                                                       std::string_view code) = 0;
};

// Time limit of a verification run, in nanoseconds (10 seconds).
inline constexpr int64_t kVerifyRunLimitNs = 10'000'000'000;
// Time limit of every command of a verification, in nanoseconds (60 seconds).
inline constexpr int64_t kVerifyCommandLimitNs = 60'000'000'000;
// Most processes and threads that code may run at once (a bound for a user
// other than root; the kernel does not count root's).
inline constexpr int64_t kVerifyMaxTasks = 1024;

// The values of this program's environment that code execution uses; an unset
// variable is the empty text.
struct CodeExecEnv {
  std::string path;            // PATH: finds bwrap, prlimit, go, python3/python, node
  std::string tmpdir;          // TMPDIR: parent of the run directories ("/tmp" when empty)
  std::string gocache;         // GOCACHE, XDG_CACHE_HOME, HOME: locate the Go build cache
  std::string xdg_cache_home;  //   the way the Go toolchain does
  std::string home;
  std::string lang;    // LANG, passed to the code when set
  std::string lc_all;  // LC_ALL, passed to the code when set
};

struct CodeExecLimits {
  int64_t run_ns = kVerifyRunLimitNs;          // one run of the program or script
  int64_t command_ns = kVerifyCommandLimitNs;  // every other command
  int64_t max_tasks = kVerifyMaxTasks;         // processes and threads of the code
};

// The real executor: vets, builds, runs and tests Go code with `go`; checks and
// runs Python with the first of python3/python on the search path and
// JavaScript with `node`. Every command runs inside a bubblewrap sandbox (see
// SandboxRequest) in a fresh "qor-verify-*" run directory under TMPDIR that
// is removed afterwards; the code, its HOME, TMPDIR, GOCACHE, GOPATH and
// GOTMPDIR are separate subdirectories of it, and the code sees no other
// environment variable than those, PATH, LANG and LC_ALL. The Go toolchain's
// own build cache is writable only to the commands that build (module set-up,
// vet, build, test build), never while model-written code runs: the program
// and its tests run as built binaries. When the toolchain, the sandbox or the
// Go build cache is not available, nothing runs and the result says why
// (CodeExecResult::not_executed); the code is never run unsandboxed.
class ToolchainCodeExecutor final : public CodeExecutor {
 public:
  // The runner and clock must outlive the executor.
  ToolchainCodeExecutor(platform::ProcessRunner& runner, platform::Clock& clock, CodeExecEnv env,
                        CodeExecLimits limits = {});

  std::optional<CodeExecResult> ExecuteAndTest(std::string_view language,
                                               std::string_view code) override;

  std::optional<CodeExecResult> ExecuteGo(std::string_view code);
  std::optional<CodeExecResult> ExecutePython(std::string_view code);
  std::optional<CodeExecResult> ExecuteJavaScript(std::string_view code);

  // The path found on the search path for python3, else for python, else "".
  std::string FindPython() const;

 private:
  class Run;

  std::optional<CodeExecResult> ExecuteScript(std::string_view language, const std::string& program,
                                              std::string_view file_name,
                                              std::vector<std::string> check,
                                              std::string_view code);

  platform::ProcessRunner& runner_;
  platform::Clock& clock_;
  CodeExecEnv env_;
  CodeExecLimits limits_;
};

// Where the Go toolchain keeps its build cache, located as the toolchain does
// (GOCACHE; else XDG_CACHE_HOME/go-build; else HOME/.cache/go-build), or an
// error text saying why it cannot be located.
Result<std::string> LocateGoBuildCache(const CodeExecEnv& env);

// The longest error text kept from a command's output, in bytes.
inline constexpr size_t kMaxErrorTextBytes = 4096;

// Output without surrounding white space, cut to its first 5 lines and then,
// when still longer, to at most kMaxErrorTextBytes bytes at a character
// boundary, ending with the marker " [truncated]".
std::string CleanCompilerError(std::string_view output);

// Puts "package main\n\n" before code without "package ", and appends an empty
// main function to code that has functions but no main.
std::string PrepareGoCode(std::string_view code);

// Top-level function signatures of Go code, in order of appearance.
std::vector<FuncSignature> ExtractFuncSignatures(std::string_view code);

// The whole generated test file for prepared Go code; absent when no function
// other than main and init is found.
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
