// Feeds arbitrary bytes to the one-shot protocol as a whole request. Every
// input must get exactly one reply ending in a newline: an indented reply with
// status 0, or a one-line {"error":...} reply with status 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/one_shot.h"
#include "platform/http_client.h"
#include "platform/process_runner.h"
#include "platform/stream.h"
#include "testing/fake_clock.h"

namespace {

// A "run" request must not reach the network or start programs while fuzzing.
class NoHttp final : public qor::platform::HttpClient {
 public:
  qor::Result<qor::platform::HttpResponse> Post(const qor::platform::HttpRequest&) override {
    return qor::Error(qor::platform::kHttpNoResponse, "fuzzing");
  }
};

class NoProcesses final : public qor::platform::ProcessRunner {
 public:
  qor::platform::ProcessResult Run(const qor::platform::ProcessRequest&) override {
    qor::platform::ProcessResult r;
    r.start_error = qor::Error(qor::platform::kProcessStart, "fuzzing");
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::testing::FakeClock clock;
  qor::platform::StringInput in(std::string(reinterpret_cast<const char*>(data), size));
  qor::platform::StringOutput out;
  NoHttp http;
  NoProcesses runner;
  int status =
      qor::bridge::RunOneShot(in, out, clock, qor::bridge::RunEnvironment{}, &http, &runner);
  const std::string reply = out.str();
  if (reply.empty() || reply.back() != '\n') std::abort();
  if (status == 1) {
    if (reply.rfind("{\"error\":", 0) != 0) std::abort();
    if (reply.find('\n') != reply.size() - 1) std::abort();
  } else if (status != 0 || reply.rfind("{\n", 0) != 0) {
    std::abort();
  }
  return 0;
}
