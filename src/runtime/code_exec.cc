#include "runtime/code_exec.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/process_runner.h"
#include "runtime/sandbox.h"

namespace qor::runtime {
namespace {

// Bytes of combined output kept from one command; the rest is read and
// dropped, so a program that floods its output cannot exhaust memory.
constexpr size_t kMaxCommandOutput = 16u << 20;

std::string TimedOut(std::string_view what, int64_t limit_ns) {
  return StrCat({what, " timed out (", FormatDuration(limit_ns), " limit)"});
}

CodeExecResult NotExecuted(std::string_view language, std::string reason) {
  CodeExecResult r;
  r.language = std::string(language);
  r.not_executed = std::move(reason);
  return r;
}

// The cleaned output of a failed command; for a command that failed without
// a word, how it ended.
std::string FailureText(const platform::ProcessResult& r) {
  std::string text = CleanCompilerError(r.output);
  if (!text.empty()) return text;
  if (r.term_signal != 0) return StrFormat("killed by signal %d", r.term_signal);
  return StrFormat("exit status %d", r.exit_code);
}

// The absolute entries of a PATH value, in order.
std::string AbsolutePathEntries(std::string_view path) {
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view entry = path.substr(pos, colon - pos);
    if (!entry.empty() && entry.front() == '/') {
      if (!out.empty()) out += ':';
      out.append(entry);
    }
    pos = colon + 1;
  }
  return out;
}

// The bound on processes and threads of the code: the configured one, or the
// hard limit of this process when that is lower (it cannot be raised).
int64_t TaskBound(int64_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NPROC, &lim) == 0 && lim.rlim_max != RLIM_INFINITY &&
      static_cast<uint64_t>(lim.rlim_max) < static_cast<uint64_t>(wanted)) {
    return static_cast<int64_t>(lim.rlim_max);
  }
  return wanted;
}

}  // namespace

Result<std::string> LocateGoBuildCache(const CodeExecEnv& env) {
  std::string dir;
  if (!env.gocache.empty()) {
    if (env.gocache == "off") return Error::Message("disabled by GOCACHE=off");
    dir = env.gocache;
  } else if (!env.xdg_cache_home.empty()) {
    dir = env.xdg_cache_home + "/go-build";
  } else if (!env.home.empty()) {
    dir = env.home + "/.cache/go-build";
  } else {
    return Error::Message("neither GOCACHE, XDG_CACHE_HOME nor HOME is set");
  }
  if (dir.front() != '/') return Error::Message(Quote(dir) + " is not an absolute path");
  return dir;
}

// One execution: its run directory, which holds the code's directory and the
// code's HOME, TMPDIR, GOCACHE, GOPATH and GOTMPDIR, and the sandbox every
// command of the execution runs in. A command that could not be started at
// all marks the execution as not executed (fault()).
class ToolchainCodeExecutor::Run {
 public:
  explicit Run(ToolchainCodeExecutor& exec) : exec_(exec) {}

  // Finds the sandbox's programs, makes the run directory and checks that the
  // sandbox starts. `go_cache`: the Go toolchain's build cache, made when
  // missing and writable to the building commands; empty for no Go. False
  // with fault() set on failure.
  bool Prepare(const std::string& go_cache) {
    const std::string& path = exec_.env_.path;
    std::optional<std::string> bwrap = platform::LookPath("bwrap", path);
    if (!bwrap.has_value()) return Fail("sandbox unavailable: bwrap not found on PATH");
    std::optional<std::string> prlimit = platform::LookPath("prlimit", path);
    if (!prlimit.has_value()) return Fail("sandbox unavailable: prlimit not found on PATH");
    bwrap_ = std::move(*bwrap);
    prlimit_ = std::move(*prlimit);
    go_cache_ = go_cache;
    if (!go_cache_.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(go_cache_, ec);
      if (ec) {
        return Fail(StrCat({"Go build cache unavailable: mkdir ", go_cache_, ": ",
                            platform::ErrnoText(ec.value())}));
      }
    }
    Result<platform::TempDir> tmp = platform::TempDir::Create(exec_.env_.tmpdir, "qor-verify-");
    if (!tmp.has_value()) {
      return Fail("working directory unavailable: " + tmp.error().message());
    }
    dir_.emplace(std::move(tmp).value());
    for (const char* sub : {"code", "home", "tmp", "gocache", "gopath", "gotmp", "bin"}) {
      std::string p = dir_->path() + "/" + sub;
      if (mkdir(p.c_str(), 0700) != 0) {
        return Fail(
            StrCat({"working directory unavailable: mkdir ", p, ": ", platform::ErrnoText(errno)}));
      }
    }
    platform::ProcessResult probe = Exec(Build({bwrap_, "--version"}));
    if (!fault_.empty()) return false;
    if (!probe.success) {
      std::string why = FailureText(probe);
      return Fail("sandbox unavailable: " + why.substr(0, why.find('\n')));
    }
    return true;
  }

  // Writes a file of the code's directory; false with fault() set on failure.
  bool Write(std::string_view name, std::string_view data) {
    Status s = platform::WriteFile(code_dir() + "/" + std::string(name), data, 0644);
    if (s.has_value()) return true;
    return Fail("working directory unavailable: " + s.error().message());
  }

  // A command of the toolchain that reads the code but runs none of it (module
  // set-up, vet, builds, syntax checks): the Go build cache is writable to it.
  platform::ProcessResult Toolchain(std::vector<std::string> argv) {
    return Exec(Build(std::move(argv)));
  }

  // A command that runs the code, for at most `limit_ns`: the Go build cache
  // stays out of reach and the code's processes and threads are bounded.
  platform::ProcessResult Code(std::vector<std::string> argv, int64_t limit_ns) {
    std::vector<std::string> full = {
        prlimit_, "--nproc=" + std::to_string(TaskBound(exec_.limits_.max_tasks)), "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    SandboxCommand cmd;
    cmd.argv = std::move(full);
    cmd.dir = code_dir();
    cmd.env = Environment(root() + "/gocache");
    cmd.limit_ns = limit_ns;
    return Exec(cmd);
  }

  // Runs the program or script for at most the run limit: true when it ended
  // successfully; records `output` on success or `error` on failure.
  bool RunProgram(std::vector<std::string> argv, CodeExecResult& result) {
    const int64_t limit_ns = std::min(exec_.limits_.run_ns, exec_.limits_.command_ns);
    platform::ProcessResult r = Code(std::move(argv), limit_ns);
    if (r.timed_out) {
      result.error = "execution timed out (" + FormatDuration(limit_ns) + " limit)";
      return false;
    }
    if (!r.success) {
      result.error = FailureText(r);
      return false;
    }
    result.output = std::move(r.output);
    return true;
  }

  // Removes the run directory; the result's cleanup_error says why it could not.
  CodeExecResult Finish(CodeExecResult result) {
    if (dir_.has_value()) {
      Status removed = dir_->Remove();
      if (!removed.has_value()) result.cleanup_error = removed.error().message();
      dir_.reset();
    }
    return result;
  }

  // The not-executed result of a failed execution, with its clean-up.
  CodeExecResult Fault(std::string_view language) { return Finish(NotExecuted(language, fault_)); }

  const std::string& fault() const { return fault_; }
  std::string root() const { return dir_->path(); }
  std::string code_dir() const { return root() + "/code"; }
  std::string bin_dir() const { return root() + "/bin"; }

 private:
  bool Fail(std::string why) {
    fault_ = std::move(why);
    return false;
  }

  std::vector<std::string> Environment(const std::string& gocache) const {
    const CodeExecEnv& e = exec_.env_;
    std::vector<std::string> env;
    std::string path = AbsolutePathEntries(e.path);
    if (!path.empty()) env.push_back("PATH=" + path);
    if (!e.lang.empty()) env.push_back("LANG=" + e.lang);
    if (!e.lc_all.empty()) env.push_back("LC_ALL=" + e.lc_all);
    env.push_back("HOME=" + root() + "/home");
    env.push_back("TMPDIR=" + root() + "/tmp");
    env.push_back("GOCACHE=" + gocache);
    env.push_back("GOPATH=" + root() + "/gopath");
    env.push_back("GOTMPDIR=" + root() + "/gotmp");
    return env;
  }

  SandboxCommand Build(std::vector<std::string> argv) const {
    SandboxCommand cmd;
    cmd.argv = std::move(argv);
    cmd.dir = code_dir();
    if (go_cache_.empty()) {
      cmd.env = Environment(root() + "/gocache");
    } else {
      cmd.env = Environment(go_cache_);
      cmd.writable.push_back(go_cache_);
    }
    cmd.limit_ns = exec_.limits_.command_ns;
    return cmd;
  }

  platform::ProcessResult Exec(const SandboxCommand& cmd) {
    platform::ProcessRequest req = SandboxRequest(bwrap_, root(), cmd);
    req.max_output_bytes = kMaxCommandOutput;
    platform::ProcessResult r = exec_.runner_.Run(req);
    if (r.start_error.has_value()) Fail("sandbox unavailable: " + r.start_error->message());
    return r;
  }

  ToolchainCodeExecutor& exec_;
  std::string bwrap_;
  std::string prlimit_;
  std::string go_cache_;
  std::optional<platform::TempDir> dir_;
  std::string fault_;
};

CodeExecutor::~CodeExecutor() = default;

ToolchainCodeExecutor::ToolchainCodeExecutor(platform::ProcessRunner& runner,
                                             platform::Clock& clock, CodeExecEnv env,
                                             CodeExecLimits limits)
    : runner_(runner), clock_(clock), env_(std::move(env)), limits_(limits) {}

std::optional<CodeExecResult> ToolchainCodeExecutor::ExecuteAndTest(std::string_view language,
                                                                    std::string_view code) {
  if (language == "go") return ExecuteGo(code);
  if (language == "python") return ExecutePython(code);
  if (language == "javascript") return ExecuteJavaScript(code);
  return std::nullopt;
}

std::optional<CodeExecResult> ToolchainCodeExecutor::ExecuteGo(std::string_view code) {
  CodeExecResult result;
  result.language = "go";
  int64_t start = clock_.MonotonicNanos();

  std::optional<std::string> go = platform::LookPath("go", env_.path);
  if (!go.has_value()) return NotExecuted("go", "toolchain unavailable: go not found on PATH");
  Result<std::string> cache = LocateGoBuildCache(env_);
  if (!cache.has_value()) {
    return NotExecuted("go", "Go build cache unavailable: " + cache.error().message());
  }
  Run run(*this);
  std::string prepared = PrepareGoCode(code);
  if (!run.Prepare(*cache) || !run.Write("main.go", prepared)) return run.Fault("go");

  (void)run.Toolchain({*go, "mod", "init", "qor-verify"});
  platform::ProcessResult vet = run.Toolchain({*go, "vet", "./..."});
  if (!run.fault().empty()) return run.Fault("go");
  if (!vet.success) {
    result.lint_issues.push_back(vet.timed_out ? TimedOut("go vet", limits_.command_ns)
                                               : CleanCompilerError(vet.output));
  }
  result.linted = true;
  const std::string program = run.bin_dir() + "/qor-verify";
  platform::ProcessResult build = run.Toolchain({*go, "build", "-o", program, "."});
  result.duration_ns = clock_.MonotonicNanos() - start;
  if (!run.fault().empty()) return run.Fault("go");
  if (!build.success) {
    result.compiled = false;
    result.error = build.timed_out ? TimedOut("go build", limits_.command_ns) : FailureText(build);
    return run.Finish(std::move(result));
  }

  result.compiled = true;
  result.ran = run.RunProgram({program}, result);
  if (!run.fault().empty()) return run.Fault("go");

  // The generated tests, built by the toolchain and run as a binary.
  std::optional<std::string> tests = GenerateGoTestFile(prepared);
  if (tests.has_value() && run.Write("main_test.go", *tests)) {
    const std::string test_program = run.bin_dir() + "/qor-verify.test";
    platform::ProcessResult test_build =
        run.Toolchain({*go, "test", "-c", "-o", test_program, "."});
    if (!run.fault().empty()) return run.Fault("go");
    if (!test_build.success) {
      result.test_output = test_build.timed_out ? TimedOut("go test", limits_.command_ns)
                                                : CleanCompilerError(test_build.output);
    } else {
      platform::ProcessResult test_run =
          run.Code({test_program, "-test.v", "-test.timeout", "10s"}, limits_.command_ns);
      if (!run.fault().empty()) return run.Fault("go");
      result.tests_passed = test_run.success;
      result.test_output = test_run.timed_out ? TimedOut("go test", limits_.command_ns)
                                              : CleanCompilerError(test_run.output);
    }
  }
  return run.Finish(std::move(result));
}

std::optional<CodeExecResult> ToolchainCodeExecutor::ExecuteScript(std::string_view language,
                                                                   const std::string& program,
                                                                   std::string_view file_name,
                                                                   std::vector<std::string> check,
                                                                   std::string_view code) {
  CodeExecResult result;
  result.language = std::string(language);
  int64_t start = clock_.MonotonicNanos();
  Run run(*this);
  if (!run.Prepare("") || !run.Write(file_name, code)) return run.Fault(language);
  const std::string path = run.code_dir() + "/" + std::string(file_name);

  check.insert(check.begin(), program);
  check.push_back(path);
  platform::ProcessResult syntax = run.Toolchain(std::move(check));
  result.duration_ns = clock_.MonotonicNanos() - start;
  if (!run.fault().empty()) return run.Fault(language);
  if (!syntax.success) {
    result.compiled = false;
    result.error =
        syntax.timed_out ? TimedOut("syntax check", limits_.command_ns) : FailureText(syntax);
    return run.Finish(std::move(result));
  }
  result.compiled = true;
  result.ran = run.RunProgram({program, path}, result);
  if (!run.fault().empty()) return run.Fault(language);
  result.linted = true;
  return run.Finish(std::move(result));
}

std::optional<CodeExecResult> ToolchainCodeExecutor::ExecutePython(std::string_view code) {
  std::string python = FindPython();
  if (python.empty()) {
    return NotExecuted("python", "toolchain unavailable: python3 or python not found on PATH");
  }
  // Isolated: neither the environment nor the working directory of this
  // program can shadow the standard library of the check.
  return ExecuteScript("python", python, "verify.py", {"-I", "-m", "py_compile"}, code);
}

std::optional<CodeExecResult> ToolchainCodeExecutor::ExecuteJavaScript(std::string_view code) {
  std::optional<std::string> node = platform::LookPath("node", env_.path);
  if (!node.has_value()) {
    return NotExecuted("javascript", "toolchain unavailable: node not found on PATH");
  }
  return ExecuteScript("javascript", *node, "verify.js", {"--check"}, code);
}

std::string ToolchainCodeExecutor::FindPython() const {
  for (const char* name : {"python3", "python"}) {
    std::optional<std::string> found = platform::LookPath(name, env_.path);
    if (found.has_value()) return *found;
  }
  return "";
}

}  // namespace qor::runtime
