#pragma once

#include "bridge/run.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/process_runner.h"
#include "platform/stream.h"

namespace qor::bridge {

// Reads one JSON request from `in` to its end, answers it on `out`, and returns
// the process exit status: 0 after a successful reply, 1 after an error reply.
// Nothing is written before the input ends; the reply is flushed. A "run" request uses `env` and
// the given HTTP client and process runner, or the real ones when they are null.
int RunOneShot(platform::Input& in, platform::Output& out, platform::Clock& clock,
               const RunEnvironment& env, platform::HttpClient* http = nullptr,
               platform::ProcessRunner* runner = nullptr);

}  // namespace qor::bridge
