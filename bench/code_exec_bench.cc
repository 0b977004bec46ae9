// Cost of verifying a small Python and a small Go answer, inside the sandbox
// and with the very same commands run directly (bubblewrap's part of each
// command line removed, everything else equal). The two ways alternate, after
// one warm-up round, so that a busy machine weighs on both alike. Prints the
// median and range of each, and the sandbox's share of a verification. Then
// the same for the Go answer in the sandbox with an empty build cache of its
// own each time (what a per-run cache would cost), and the start of one empty
// sandbox against the start of the same program directly.
//
//   code_exec_bench [rounds]   (default 5; needs bwrap, prlimit, go, python3 on PATH)
//
// Measured on the development machine (8 shared cores, load average 22 to 29,
// two runs of 7 rounds each; median, range): Go answer 6.37 s (5.74..6.94) direct
// and 6.51 s (6.31..7.42) sandboxed, +2.1%; then 7.10 s and 7.16 s, +0.7%.
// Python answer -3.4% and +8.9% (both within the noise of that machine; its
// python3 is a slow-starting version-manager shim). The Go answer with a cold
// build cache per run: 20.8 s and 18.3 s, hence the toolchain's own cache for
// the building commands. An empty sandbox starts in about 92 ms against 18 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/process_runner.h"
#include "runtime/code_exec.h"
#include "runtime/sandbox.h"
#include "runtime/verify.h"

namespace {

using qor::platform::ProcessRequest;
using qor::platform::ProcessResult;
using qor::platform::ProcessRunner;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Runs the command inside each sandbox request directly, in the sandbox's
// working directory, with the same environment and limit.
class DirectRunner final : public ProcessRunner {
 public:
  explicit DirectRunner(ProcessRunner& real) : real_(real) {}
  ProcessResult Run(const ProcessRequest& request) override {
    ProcessRequest direct = request;
    const std::vector<std::string>& argv = request.argv;
    auto sep = std::find(argv.begin(), argv.end(), "--");
    auto chdir = std::find(argv.begin(), argv.end(), "--chdir");
    if (sep != argv.end()) direct.argv.assign(sep + 1, argv.end());
    if (chdir != argv.end() && chdir + 1 != argv.end()) direct.dir = *(chdir + 1);
    return real_.Run(direct);
  }

 private:
  ProcessRunner& real_;
};

struct Answer {
  const char* name;
  std::string text;
  const char* level;  // what a working verification reaches
};

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Print(const char* what, const std::vector<double>& v, const char* unit) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::printf("%-28s median %9.2f %s  range %9.2f .. %9.2f %s  (%zu runs)\n", what, Median(v), unit,
              *lo, *hi, unit, v.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  qor::runtime::CodeExecEnv env{Env("PATH"), Env("TMPDIR"), Env("GOCACHE"), Env("XDG_CACHE_HOME"),
                                Env("HOME"), Env("LANG"),   Env("LC_ALL")};
  std::unique_ptr<ProcessRunner> real = qor::platform::NewProcessRunner();
  DirectRunner direct(*real);
  qor::runtime::ToolchainCodeExecutor sandboxed_exec(*real, qor::platform::RealClock(), env);
  qor::runtime::ToolchainCodeExecutor direct_exec(direct, qor::platform::RealClock(), env);

  const Answer answers[] = {
      {"python", "```python\ndef add(a, b):\n    return a + b\n\n\nprint(add(1, 2))\n```",
       "executed"},
      {"go",
       "```go\npackage main\n\nimport \"fmt\"\n\nfunc add(a int, b int) int { return a + b }\n\n"
       "func main() { fmt.Println(add(1, 2)) }\n```",
       "tested"},
  };
  for (const Answer& a : answers) {
    std::vector<double> with, without;
    for (int round = 0; round <= rounds; ++round) {
      for (bool sandbox : {round % 2 == 0, round % 2 != 0}) {
        auto start = std::chrono::steady_clock::now();
        qor::runtime::VerifyResult r =
            qor::runtime::VerifyResponse(a.text, "coding", sandbox ? sandboxed_exec : direct_exec);
        double ms = Millis(std::chrono::steady_clock::now() - start);
        if (r.level != a.level) {
          std::fprintf(stderr, "%s %s: level %s, not %s\n", a.name,
                       sandbox ? "sandboxed" : "direct", r.level.c_str(), a.level);
          for (const auto& c : r.report.checks) {
            std::fprintf(stderr, "  %s %d %s\n", c.name.c_str(), c.passed, c.detail.c_str());
          }
          return 1;
        }
        if (round == 0) continue;  // warm-up
        (sandbox ? with : without).push_back(ms);
      }
    }
    Print((std::string(a.name) + " direct").c_str(), without, "ms");
    Print((std::string(a.name) + " sandboxed").c_str(), with, "ms");
    std::printf("%-28s %+.1f%% (median against median)\n\n",
                (std::string(a.name) + " sandbox adds").c_str(),
                (Median(with) / Median(without) - 1) * 100);
  }

  // The Go answer with an empty build cache of its own per verification.
  std::vector<double> cold;
  for (int round = 0; round < rounds; ++round) {
    auto cache = qor::platform::TempDir::Create(env.tmpdir, "qor-bench-gocache-");
    if (!cache.has_value()) return 1;
    qor::runtime::CodeExecEnv cold_env = env;
    cold_env.gocache = cache->path();
    qor::runtime::ToolchainCodeExecutor exec(*real, qor::platform::RealClock(), cold_env);
    auto start = std::chrono::steady_clock::now();
    qor::runtime::VerifyResult r = qor::runtime::VerifyResponse(answers[1].text, "coding", exec);
    cold.push_back(Millis(std::chrono::steady_clock::now() - start));
    if (r.level != "tested") return 1;
  }
  Print("go sandboxed, cold cache", cold, "ms");

  // One empty sandbox against the same program started directly.
  auto run_dir = qor::platform::TempDir::Create(env.tmpdir, "qor-bench-run-");
  if (!run_dir.has_value()) return 1;
  qor::runtime::SandboxCommand cmd;
  cmd.argv = {"/bin/true"};
  cmd.dir = run_dir->path();
  cmd.env = {"PATH=/usr/bin:/bin"};
  std::optional<std::string> bwrap = qor::platform::LookPath("bwrap", env.path);
  if (!bwrap.has_value()) return 1;
  ProcessRequest boxed = qor::runtime::SandboxRequest(*bwrap, run_dir->path(), cmd);
  std::vector<double> start_boxed, start_direct;
  for (int i = 0; i < 20 * rounds; ++i) {
    for (bool sandbox : {i % 2 == 0, i % 2 != 0}) {
      auto start = std::chrono::steady_clock::now();
      ProcessResult r = sandbox ? real->Run(boxed) : direct.Run(boxed);
      double ms = Millis(std::chrono::steady_clock::now() - start);
      if (!r.success) return 1;
      (sandbox ? start_boxed : start_direct).push_back(ms);
    }
  }
  Print("/bin/true direct", start_direct, "ms");
  Print("/bin/true sandboxed", start_boxed, "ms");
  return 0;
}
