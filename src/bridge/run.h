#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/process_runner.h"
#include "runtime/model_api.h"
#include "telemetry/run_result.h"

namespace qor::bridge {

// The values of the process environment a "run" request needs; an unset
// variable is the empty text. Read once by the program's entry and passed down.
struct RunEnvironment {
  std::string openai_api_key;     // OPENAI_API_KEY
  std::string anthropic_api_key;  // ANTHROPIC_API_KEY
  std::string path;               // PATH: finds bwrap, prlimit, go, python3, python and node
  std::string tmpdir;             // TMPDIR: parent of code-check working directories
  std::string gocache;            // GOCACHE, XDG_CACHE_HOME, HOME: locate the Go build cache
  std::string xdg_cache_home;
  std::string home;
  std::string lang;  // LANG and LC_ALL: passed to checked code
  std::string lc_all;
};

// The members of the one-shot request that "run" reads.
struct RunRequest {
  std::string task;
  std::string mode;    // "live" runs the configured model; anything else the demonstration
  std::string config;  // configuration file of a live run; "agent.yaml" when empty
};

// The platform objects a run uses; none is owned, all outlive the call.
struct RunPlatform {
  platform::Clock& clock;
  platform::HttpClient& http;       // live model calls
  platform::ProcessRunner& runner;  // code verification
};

// One canned answer of the scripted executor.
struct MockResp {
  std::string text;
  std::string tool;  // empty: no tool call
  std::map<std::string, json::Value> params;
  int64_t in = 0;
  int64_t out = 0;
};

// The demonstration script: a "github_search_repos" tool call, then the final answer.
std::vector<MockResp> DemoScript();

// Plays a script once in order, then repeats its last answer for every further
// call; every answer reports a latency of 500 ms. Never fails; no lock.
class MockExec final : public runtime::Executor {
 public:
  // `seq` must not be empty.
  explicit MockExec(std::vector<MockResp> seq);
  Result<runtime::ModelResponse> Execute(std::string_view system, std::string_view user) override;

 private:
  std::vector<MockResp> seq_;
  int64_t i_ = 0;
};

// The canned tool: a known name yields its fixed result text, any other name
// an empty result. Never fails; no lock.
class MockTools final : public runtime::ToolHandler {
 public:
  // The one demonstration tool, "github_search_repos".
  MockTools();
  Status Handle(runtime::ToolCall& call) override;

 private:
  std::map<std::string, std::string> results_;
};

// Runs the request's task through a freshly assembled agent under the task id
// "qor-run" and returns its run result. A live run loads the configuration
// file and builds the configured provider's client; their failures are the
// only errors ("live: load config: ...", "live: provider: ...").
Result<telemetry::RunResult> HandleRun(const RunRequest& request, const RunEnvironment& env,
                                       const RunPlatform& platform);

}  // namespace qor::bridge
