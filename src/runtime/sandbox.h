#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace qor::runtime {

// One command to run inside the sandbox that contains model-written code.
struct SandboxCommand {
  // argv[0] is an absolute path (found on the search path outside).
  std::vector<std::string> argv;
  // Working directory inside the run directory.
  std::string dir;
  // The whole environment of the command, "NAME=value" entries. bubblewrap is
  // started with exactly this environment too: inside the sandbox its own
  // process is PID 1, whose environment the code can read.
  std::vector<std::string> env;
  // Directories bound writable besides the run directory (absolute; each must exist).
  std::vector<std::string> writable;
  // Zero or negative: no limit; otherwise the whole sandbox is killed when it passes.
  int64_t limit_ns = 0;
};

// The process request that runs `command` under bubblewrap (`bwrap`, an
// absolute path): new user, PID, network, IPC and UTS namespaces, no network,
// every capability dropped, the root file system read-only, a private /dev
// and /proc, only `run_dir` and `command.writable` writable (bound at their
// own paths), a new session, and the whole sandbox ending with bubblewrap's
// parent. The PID namespace ends every process the command started, daemons
// included, when the command ends.
platform::ProcessRequest SandboxRequest(const std::string& bwrap, const std::string& run_dir,
                                        const SandboxCommand& command);

}  // namespace qor::runtime
