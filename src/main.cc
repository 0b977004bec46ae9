// qor-bridge: one JSON request on standard input (one-shot mode), or one JSON
// command per line with "--session".
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/one_shot.h"
#include "bridge/session.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/stream.h"

int main(int argc, char** argv) {
  // No other process of the same user reads this one's environment (API keys)
  // or memory through /proc or a debugger.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A closed standard output must not kill the process; failed writes are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  qor::platform::FdInput in(0);
  qor::platform::FdOutput out(1);
  try {
    bool session = false;
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--session") session = true;
    }
    if (session) {
      const char* dir = std::getenv("QOR_AUTHZ_DIR");
      qor::bridge::SessionEnv env{dir != nullptr ? dir : "", qor::platform::RealClock(),
                                  qor::platform::SystemRandom()};
      qor::bridge::RunSession(in, out, env);
      return 0;
    }
    auto getenv = [](const char* name) -> std::string {
      const char* v = std::getenv(name);
      return v != nullptr ? v : "";
    };
    qor::bridge::RunEnvironment env{
        getenv("OPENAI_API_KEY"), getenv("ANTHROPIC_API_KEY"), getenv("PATH"), getenv("TMPDIR"),
        getenv("GOCACHE"),        getenv("XDG_CACHE_HOME"),    getenv("HOME"), getenv("LANG"),
        getenv("LC_ALL")};
    return qor::bridge::RunOneShot(in, out, qor::platform::RealClock(), env);
  } catch (...) {
    out.Write("{\"error\":\"internal error\"}\n");
    out.Flush();
    return 1;
  }
}
