/*
 * Turns a SandboxCommand into one platform ProcessRequest whose argv starts bubblewrap with fixed
 * isolation flags, then the extra writable binds, the working directory, "--" and the command's
 * own argv. The environment and time limit are copied across unchanged.
 */
#include "runtime/sandbox.h"

#include <chrono>

namespace qor::runtime {

platform::ProcessRequest SandboxRequest(const std::string& bwrap, const std::string& run_dir,
                                        const SandboxCommand& command) {
  platform::ProcessRequest req;
  // bubblewrap applies mounts in argument order, so the run_dir bind must come after the read-only
  // root bind to make the run directory writable.
  req.argv = {bwrap,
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
              run_dir,
              run_dir};
  // Each extra directory is bound read-write at its own path, again after the root bind so it
  // overrides it.
  for (const std::string& dir : command.writable) {
    req.argv.insert(req.argv.end(), {"--bind", dir, dir});
  }
  // "--" ends bubblewrap's options, so a command whose argv starts with "-" is not read as a flag.
  req.argv.insert(req.argv.end(), {"--chdir", command.dir, "--"});
  req.argv.insert(req.argv.end(), command.argv.begin(), command.argv.end());
  req.env = command.env;
  // The nanosecond count becomes the request's time limit. The meaning of zero or negative values
  // is left to ProcessRequest.
  req.time_limit = std::chrono::nanoseconds(command.limit_ns);
  return req;
}

}  // namespace qor::runtime
