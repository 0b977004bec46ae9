/*
 * Tests the run bridge: the scripted model executor and tools, `HandleRun` in demonstration and
 * live modes, and `RunOneShot` from a JSON request line to its reply. `NoHttp` and `NoProcesses`
 * record every attempt and refuse it, so a test can prove that nothing went out. `Fixture` bundles
 * them with a fake clock into the `RunPlatform` that a run is given. Live tests write agent YAML
 * into a `TempDir` and answer model calls either from `ScriptedHttp` or from `FakeModelService` on
 * a loopback port.
 */
#include "bridge/run.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/one_shot.h"
#include "runtime/prompts.h"
#include "testing/fake_clock.h"
#include "testing/http_server.h"

namespace qor::bridge {
namespace {

// A run environment holding only the two API keys.
RunEnvironment Keys(std::string openai, std::string anthropic) {
  // Every other field of the environment keeps its default.
  RunEnvironment env;
  env.openai_api_key = std::move(openai);
  env.anthropic_api_key = std::move(anthropic);
  return env;
}

// The demonstration tests expect `kDemoAnswer` as the final output byte for byte, whatever task
// text they pass.
constexpr char kTask[] = "What are the top 3 Python web frameworks by GitHub stars?";
constexpr char kDemoAnswer[] =
    "Based on the GitHub search results:\n"
    "1. Django - 89028 stars - https://github.com/django/django\n"
    "2. Flask - 72145 stars - https://github.com/pallets/flask\n"
    "3. Tornado - 22179 stars - https://github.com/tornadoweb/tornado";

// Refuses every request: nothing may reach the network unless a test says so.
class NoHttp final : public platform::HttpClient {
 public:
  // The request is stored before the refusal, so a test can assert that `requests` stayed empty.
  Result<platform::HttpResponse> Post(const platform::HttpRequest& r) override {
    requests.push_back(r);
    return Error(platform::kHttpNoResponse, "no network in tests");
  }
  std::vector<platform::HttpRequest> requests;
};

// Starts nothing.
class NoProcesses final : public platform::ProcessRunner {
 public:
  // Reports a start error instead of an exit result; `runs` counts the attempts, which the tests
  // expect to be zero.
  platform::ProcessResult Run(const platform::ProcessRequest&) override {
    ++runs;
    platform::ProcessResult r;
    r.start_error = Error(platform::kProcessStart, "no processes in tests");
    return r;
  }
  int runs = 0;
};

// A fresh directory made by `mkdtemp`, which fills in the XXXXXX of the template. The destructor
// removes it and everything in it, and the `error_code` overload keeps a failed removal from
// throwing.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qor-run-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Binary mode keeps the text free of newline translation.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Fixture {
  testing::FakeClock clock;
  NoHttp http;
  NoProcesses runner;
  // The run gets the fixture's own fakes, so anything it sends shows up in `http.requests` and
  // `runner.runs`.
  RunPlatform platform() { return RunPlatform{clock, http, runner}; }
};

// The script answers with a tool call first and then repeats its final answer. The first reply
// carries 449 + 16 = 465 tokens, each later one 1068, and every reply claims 500 ms of latency.
TEST(MockExecTest, PlaysScriptOnceThenRepeatsLast) {
  MockExec exec(DemoScript());
  std::vector<runtime::ModelResponse> got;
  for (int i = 0; i < 4; ++i) {
    Result<runtime::ModelResponse> r = exec.Execute("sys", "user");
    ASSERT_TRUE(r.has_value());
    got.push_back(*r);
  }
  ASSERT_TRUE(got[0].tool_call.has_value());
  EXPECT_EQ(got[0].tool_call->name, "github_search_repos");
  EXPECT_EQ(runtime::ParamsText(got[0].tool_call->params), "map[query:web frameworks sort:stars]");
  EXPECT_EQ(got[0].text, "");
  EXPECT_EQ(got[0].input_tokens, 449);
  EXPECT_EQ(got[0].output_tokens, 16);
  EXPECT_EQ(got[0].tokens_used, 465);
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(got[i].tool_call.has_value());
    EXPECT_EQ(got[i].text, kDemoAnswer);
    EXPECT_EQ(got[i].tokens_used, 1068);
  }
  for (const auto& r : got) EXPECT_EQ(r.latency_ns, 500'000'000);
}

// A known tool name gets the canned search JSON. Any other name has its result overwritten with
// the empty text and gets no error.
TEST(MockToolsTest, CannedResultOrEmpty) {
  MockTools tools;
  runtime::ToolCall known;
  known.name = "github_search_repos";
  ASSERT_TRUE(tools.Handle(known).has_value());
  EXPECT_EQ(known.result, R"([{"name":"django","stars":89028},{"name":"flask","stars":72145},)"
                          R"({"name":"tornado","stars":22179}])");
  // The byte count pins the exact canned text, with no trailing white space.
  EXPECT_EQ(known.result.size(), 97u);

  runtime::ToolCall other;
  other.name = "github_get_repo";
  other.result = "stale";
  ASSERT_TRUE(tools.Handle(other).has_value());
  EXPECT_EQ(other.result, "");
  EXPECT_FALSE(other.error.has_value());
}

// The empty mode, "Live" and "demo" all give a demonstration run, so only the exact text "live"
// selects a live run. The config path does not exist and no error comes of it. The total of 1533
// is the script's 465 + 1068.
TEST(HandleRunTest, DemonstrationRun) {
  for (const char* mode : {"", "Live", "demo"}) {
    SCOPED_TRACE(mode);
    Fixture f;
    Result<telemetry::RunResult> got =
        HandleRun(RunRequest{kTask, mode, "/no/such/file"}, RunEnvironment{}, f.platform());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const telemetry::RunResult& run = *got;
    EXPECT_EQ(run.run_id, "qor-run");
    EXPECT_EQ(run.task, kTask);
    EXPECT_EQ(run.task_type, "ranking");
    EXPECT_TRUE(run.success);
    EXPECT_EQ(run.termination_reason, "complete");
    EXPECT_EQ(run.output, kDemoAnswer);
    EXPECT_EQ(run.providers, (std::map<std::string, std::string>{{"openai", "configured"}}));
    EXPECT_EQ(run.total_tokens, 1533);
    ASSERT_TRUE(run.decisions.has_value());
    ASSERT_EQ(run.decisions->size(), 2u);
    const telemetry::DecisionRecord& call = (*run.decisions)[0];
    EXPECT_EQ(call.decision_type, "tool_call");
    EXPECT_EQ(call.tool, "github_search_repos");
    EXPECT_EQ(call.model, "gpt-4o-mini");
    EXPECT_EQ(call.routing_reason, "tool calls are simple, using fast model to save cost");
    // Priced with the agent's model, not the routed one.
    EXPECT_EQ(call.cost.input_cost, 449 * 2.5e-6);
    EXPECT_EQ(call.cost.output_cost, 16 * 1e-5);
    // The tool-call decision reports 0 ms, although the script's reply claims 500 ms.
    EXPECT_EQ(call.latency_ms, 0);
    const telemetry::DecisionRecord& done = (*run.decisions)[1];
    EXPECT_EQ(done.decision_type, "complete");
    EXPECT_EQ(done.model, "gpt-4o");
    EXPECT_EQ(done.routing_reason, "final reasoning/summary benefits from strong model");
    EXPECT_EQ(done.latency_ms, 500);
    // 882 + 186 = 1068, the tokens of the script's final reply.
    EXPECT_EQ(done.cost.input_tokens, 882);
    EXPECT_EQ(done.cost.output_tokens, 186);
    EXPECT_TRUE(f.http.requests.empty());
    EXPECT_EQ(f.runner.runs, 0);
  }
}

// Even a task that is plainly not a ranking is reported as "ranking" in a demonstration run.
TEST(HandleRunTest, DemonstrationTaskTypeIsForcedToRanking) {
  Fixture f;
  Result<telemetry::RunResult> got =
      HandleRun(RunRequest{"Explain why the sky is blue", "", ""}, RunEnvironment{}, f.platform());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->task_type, "ranking");
}

// Each config fails at a different step: a missing file, a value that is not an integer, a missing
// OpenAI key (only the Anthropic key is set), a provider name with the wrong case, and a base
// address without a scheme. Every case must fail before any HTTP request.
TEST(HandleRunTest, LiveRunErrors) {
  TempDir dir;
  const std::string missing = dir.path() + "/agent.yaml";
  const std::string bad = dir.Write("bad.yaml", "model:\n  max_tokens: 8k\n");
  const std::string openai = dir.Write("openai.yaml", "model:\n  provider: openai\n");
  const std::string unknown = dir.Write("unknown.yaml", "model:\n  provider: OpenAI\n");
  const std::string no_scheme =
      dir.Write("no_scheme.yaml", "model:\n  provider: openai\n  base_url: api.openai.com/v1\n");
  struct Case {
    std::string config;
    RunEnvironment env;
    std::string error;
  };
  const Case cases[] = {
      {missing,
       {},
       "live: load config: qor/config: cannot open \"" + missing + "\": " + "open " + missing +
           ": no such file or directory"},
      {bad,
       {},
       "live: load config: qor/config: model.max_tokens: expected integer, got \"8k\" (line 2 "
       "in " +
           bad + ")"},
      {openai, Keys("", "sk-ant"),
       "live: provider: qor/models/openai: API key required (set OPENAI_API_KEY)"},
      {unknown, Keys("sk", "sk"),
       "live: provider: qor/models: unknown provider \"OpenAI\" (valid: anthropic, openai, "
       "ollama)"},
      // Without a scheme the key would go out in clear text: refused before any request.
      {no_scheme, Keys("sk", ""),
       "live: provider: qor/models/openai: base address must start with http:// or https://"},
  };
  // A fresh fixture per case, so the empty-requests check covers only that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Fixture f;
    Result<telemetry::RunResult> got =
        HandleRun(RunRequest{kTask, "live", c.config}, c.env, f.platform());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(f.http.requests.empty());
  }
}

// Answers each request with the next scripted reply; the last one repeats.
class ScriptedHttp final : public platform::HttpClient {
 public:
  explicit ScriptedHttp(std::vector<platform::HttpResponse> replies)
      : replies_(std::move(replies)) {}
  Result<platform::HttpResponse> Post(const platform::HttpRequest& r) override {
    requests.push_back(r);
    // The request count is at least one after the push. With two replies, request 1 gets index 0
    // and requests 2, 3 and so on get index 1.
    return replies_[std::min(requests.size(), replies_.size()) - 1];
  }
  std::vector<platform::HttpRequest> requests;

 private:
  std::vector<platform::HttpResponse> replies_;
};

// `content` is pasted into the JSON raw, so it must hold no quote or backslash. The usage block
// always reports 10 + 5 = 15 tokens.
platform::HttpResponse Chat(const std::string& content) {
  return platform::HttpResponse{
      200,
      R"({"choices":[{"message":{"content":")" + content +
          R"("}}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
      std::nullopt};
}

// The start time is read before `HandleRun`. The only time that passes on the fake clock is the
// 100 ms retry sleep, so `completed_at` is exactly start + 100 ms.
TEST(HandleRunTest, LiveRunIsTimedFromBeforeTheAgentRan) {
  TempDir dir;
  const std::string config =
      dir.Write("agent.yaml", "model:\n  provider: openai\n  base_url: http://model.test/v1\n");
  testing::FakeClock clock;
  const int64_t start = clock.NowUnixNanos();
  // The first call is retried once after the retry loop's 100 ms sleep.
  ScriptedHttp http({platform::HttpResponse{503, "busy", std::nullopt},
                     Chat("Hello! Here is a plain answer to your question.")});
  NoProcesses runner;
  Result<telemetry::RunResult> got = HandleRun(RunRequest{"Say hello", "live", config},
                                               Keys("sk", ""), RunPlatform{clock, http, runner});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->success);
  // Two requests: the 503 and then the successful retry.
  EXPECT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(got->started_at, start);
  EXPECT_EQ(got->completed_at, start + 100'000'000);
}

// A failed model call still gives a run result, with `success` false. A body without a structured
// error is quoted after its HTTP status. A body with `error.type` and `error.message` reads as
// "type: message".
TEST(HandleRunTest, LiveRunErrorsSayWhy) {
  TempDir dir;
  const std::string config =
      dir.Write("agent.yaml", "model:\n  provider: openai\n  base_url: http://model.test/\n");
  struct Case {
    platform::HttpResponse reply;
    std::string error;
  };
  const Case cases[] = {
      {{404, R"({"detail":"Not Found"})", std::nullopt},
       R"(qor/openai: HTTP 404: {"detail":"Not Found"})"},
      {{401,
        R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}})",
        std::nullopt},
       "qor/openai: invalid_request_error: Incorrect API key provided."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::FakeClock clock;
    ScriptedHttp http({c.reply});
    NoProcesses runner;
    Result<telemetry::RunResult> got =
        HandleRun(RunRequest{"Say hello", "live", config}, Keys("sk-wrong", ""),
                  RunPlatform{clock, http, runner});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->success);
    EXPECT_EQ(got->termination_reason, "error");
    EXPECT_EQ(got->output, "");
    ASSERT_FALSE(http.requests.empty());
    // The trailing slash of the base address is kept, so the path is joined to it with a double
    // slash.
    EXPECT_EQ(http.requests[0].url, "http://model.test//chat/completions");
    // One failed model call per plan of the context engine, each with its cause.
    EXPECT_EQ(got->errors, std::vector<std::string>(http.requests.size(), c.error));
    ASSERT_TRUE(got->decisions.has_value());
    for (const telemetry::DecisionRecord& d : *got->decisions) EXPECT_EQ(d.error, c.error);
  }
}

// libcurl applies these to 127.0.0.1 as well.
void ClearProxies() {
  // `unsetenv` changes the whole process environment for the rest of the test run.
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    unsetenv(name);
  }
}

// An OpenAI-style chat-completions service on a loopback port: the first call
// asks for the search tool, every later one answers.
class FakeModelService {
 public:
  // The handler runs on the server's thread, so the recorded headers and bodies are guarded by
  // `mu_`. The first request's content is decided by whether exactly one body has been seen. The
  // `\n` and `\"` inside the raw strings are JSON escapes, so the client decodes real newlines and
  // quotes.
  FakeModelService() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req,
                                                httplib::Response& res) {
      std::string content;
      {
        std::lock_guard<std::mutex> lock(mu_);
        authorizations_.push_back(req.get_header_value("Authorization"));
        bodies_.push_back(req.body);
        content =
            bodies_.size() == 1
                ? R"(I will search.\nTOOL_CALL: github_search_repos({\"query\": \"web frameworks\"}))"
                : R"(1. Django - 89028 stars - https://github.com/django/django\n)"
                  R"(2. Flask - 72145 stars - https://github.com/pallets/flask)";
      }
      res.set_content(R"({"choices":[{"message":{"role":"assistant","content":")" + content +
                          R"("}}],"usage":{"prompt_tokens":120,"completion_tokens":30,)"
                          R"("total_tokens":150}})",
                      "application/json");
    });
    // The server binds to a free loopback port first. Listening runs on its own thread, and the
    // constructor waits until it serves, so the test never connects too early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(testing::WaitUntilServing(server_));
  }
  ~FakeModelService() {
    // `stop` makes `listen_after_bind` return, which lets `join` finish.
    server_.stop();
    thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Returns a copy taken under the lock, so the caller never reads while the handler appends.
  std::vector<std::string> authorizations() {
    std::lock_guard<std::mutex> lock(mu_);
    return authorizations_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> authorizations_;  // guarded by mu_
  std::vector<std::string> bodies_;          // guarded by mu_
};

// End to end: the request arrives as JSON on the input, the key comes from the environment, and
// both calls must carry it as a bearer token. The second request body must include the tool's
// returned data. 300 tokens is two replies of 150.
TEST(OneShotRunTest, LiveRunAgainstLoopbackService) {
  ClearProxies();
  FakeModelService service;
  TempDir dir;
  const std::string config = dir.Write(
      "agent.yaml",
      "model:\n  provider: openai\n  name: gpt-4o-mini\n  base_url: " + service.BaseURL() + "\n");
  testing::FakeClock clock;
  NoProcesses runner;
  platform::StringInput in(R"({"kind":"run","mode":"live","config":")" + config +
                           R"(","task":"Find popular web framework repos on GitHub"})");
  platform::StringOutput out;
  RunEnvironment env = Keys("sk-from-env", "");
  // The real HTTP client over loopback.
  int status = RunOneShot(in, out, clock, env, /*http=*/nullptr, &runner);
  ASSERT_EQ(status, 0) << out.str();
  const std::string reply = out.str();

  EXPECT_EQ(service.authorizations(),
            (std::vector<std::string>{"Bearer sk-from-env", "Bearer sk-from-env"}));
  ASSERT_EQ(service.bodies().size(), 2u);
  EXPECT_NE(service.bodies()[0].find(R"("model":"gpt-4o-mini")"), std::string::npos);
  EXPECT_NE(service.bodies()[1].find("Tool github_search_repos returned this data:"),
            std::string::npos);

  // Not forced to "ranking": the conversion sets no task type at all.
  EXPECT_EQ(reply.find(R"("task_type")"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"providers\": {\n    \"openai\": \"configured\"\n  }"), std::string::npos);
  EXPECT_NE(reply.find(R"("routing_reason": "strategy=single, using configured model")"),
            std::string::npos);
  EXPECT_NE(reply.find(R"("model": "fast")"), std::string::npos);
  EXPECT_NE(reply.find(R"("total_tokens": 300)"), std::string::npos);
  EXPECT_NE(reply.find(R"("success": true)"), std::string::npos);
  // The API key must never be echoed in the reply.
  EXPECT_EQ(reply.find("sk-from-env"), std::string::npos);
  EXPECT_EQ(runner.runs, 0);
}

// A failed run writes a single JSON error line, with its quotes escaped, and `RunOneShot` returns
// status 1.
TEST(OneShotRunTest, ErrorReplyEndsWithStatusOne) {
  testing::FakeClock clock;
  NoHttp http;
  NoProcesses runner;
  platform::StringInput in(R"({"kind":"run","mode":"live","config":"/no/such/dir/agent.yaml"})");
  platform::StringOutput out;
  int status = RunOneShot(in, out, clock, RunEnvironment{}, &http, &runner);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(
      out.str(),
      "{\"error\":\"live: load config: qor/config: cannot open \\\"/no/such/dir/agent.yaml\\\": "
      "open /no/such/dir/agent.yaml: no such file or directory\"}\n");
}

}  // namespace
}  // namespace qor::bridge
