#pragma once

#include <istream>
#include <ostream>

#include "bridge/run.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/process_runner.h"

namespace qor::bridge {

// Reads one JSON request from `in` to its end, answers it on `out`, and returns
// the process exit status: 0 after a successful reply, 1 after an error reply.
// Nothing is written before the input ends. A "run" request uses `env` and the
// given HTTP client and process runner, or the real ones when they are null.
int RunOneShot(std::istream& in, std::ostream& out, platform::Clock& clock,
               const RunEnvironment& env, platform::HttpClient* http = nullptr,
               platform::ProcessRunner* runner = nullptr);

}  // namespace qor::bridge
