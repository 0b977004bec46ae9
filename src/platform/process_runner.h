#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qor::platform {

// The program could not be started (not found on the search path, not
// executable, the working directory missing). Carried by ProcessResult::start_error.
inline constexpr Condition kProcessStart("cannot start program");

struct ProcessRequest {
  // argv[0] is the program: run as given when it holds a '/', otherwise looked
  // up with LookPath on the PATH of this process's environment (relative and
  // empty entries are never searched). Passed as is, never through a shell.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps this process's.
  std::string dir;
  // Zero or negative: no limit. Otherwise measured from right after the start;
  // when it passes, the child's whole process group is killed.
  std::chrono::nanoseconds time_limit{0};
  // Zero: the whole output is kept. Otherwise bytes past this many are read
  // and dropped, and ProcessResult::output_truncated is set.
  size_t max_output_bytes = 0;
  // Names of environment variables the child does not inherit (e.g. API keys
  // that code written by a model must not see).
  std::vector<std::string> unset_env;
  // When set, the child's whole environment ("NAME=value" entries): nothing
  // of this process's environment is inherited and unset_env is not used.
  std::optional<std::vector<std::string>> env;
};

struct ProcessResult {
  // Standard output and standard error together, in the order written.
  std::string output;
  bool output_truncated = false;
  // Exited by itself with status 0 within the limit.
  bool success = false;
  // The exit status when the child exited by itself; -1 when it was killed by a
  // signal, timed out or never started.
  int exit_code = -1;
  // The signal that ended the child, 0 when none.
  int term_signal = 0;
  // The time limit passed and the process group was killed.
  bool timed_out = false;
  // Set when the program could not be started (output empty); Is(kProcessStart).
  std::optional<Error> start_error;
};

// Runs programs as child processes. Contract of the real runner: the child gets the environment
// of the request (ProcessRequest::env, or this process's environment less unset_env), /dev/null
// as standard input, one pipe for standard output and standard error, no other descriptor, its
// own process group, the default SIGPIPE disposition and an empty signal mask; it is always reaped
// before Run returns. When the child ends (or the limit passes), whatever is left of its process
// group is killed, so nothing that stayed in the group outlives Run. When the limit passes, the
// child's own children are killed as well and waited for (bounded), also those that left the
// group: a sandbox whose first process heads a PID namespace is thus gone, with every process in
// it, when Run returns. Run blocks the calling thread; safe to call from several threads at once.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult Run(const ProcessRequest& request) = 0;
};

// The real runner (posix_spawnp).
std::unique_ptr<ProcessRunner> NewProcessRunner();

// The full path of the first executable regular file named `name` in the
// colon-separated `path_env` (the value of PATH, passed in by the caller), or
// nullopt. A name holding '/' is checked as given. Relative and empty PATH
// entries (the current directory) are skipped.
std::optional<std::string> LookPath(std::string_view name, std::string_view path_env);

}  // namespace qor::platform
