/*
 * Assembles and runs an agent for a "run" request, either as a demonstration with a scripted model
 * and a canned tool, or live with the configured provider. HandleRun builds a fresh context
 * engine, ranker, router, code executor and agent on each call and runs the task once. It then
 * turns the router's per-step decisions and the task result into a telemetry run result. In the
 * demonstration, DemoScript feeds one MockExec that serves as both of the router's models, and
 * MockTools answers the tool call the script makes.
 */
#include "bridge/run.h"

#include <memory>
#include <utility>

#include "base/arith.h"
#include "config/config.h"
#include "context/engine.h"
#include "context/manager.h"
#include "context/ranker.h"
#include "context/tracer.h"
#include "models/providers.h"
#include "router/router.h"
#include "runtime/agent.h"
#include "runtime/code_exec.h"
#include "telemetry/from_runtime.h"

namespace qor::bridge {
namespace {

constexpr std::string_view kTaskID = "qor-run";
constexpr std::string_view kDemoTool = "github_search_repos";
// 500'000'000 ns is the 500 ms latency that every scripted answer reports.
constexpr int64_t kMockLatencyNs = 500'000'000;

}  // namespace

// The first answer calls the demonstration tool with a query and a sort order; the second is the
// final text. Their in and out values become each response's input and output token counts.
std::vector<MockResp> DemoScript() {
  MockResp call;
  call.tool = std::string(kDemoTool);
  call.params.emplace("query", json::Value::String("web frameworks"));
  call.params.emplace("sort", json::Value::String("stars"));
  call.in = 449;
  call.out = 16;

  MockResp answer;
  answer.text =
      "Based on the GitHub search results:\n"
      "1. Django - 89028 stars - https://github.com/django/django\n"
      "2. Flask - 72145 stars - https://github.com/pallets/flask\n"
      "3. Tornado - 22179 stars - https://github.com/tornadoweb/tornado";
  answer.in = 882;
  answer.out = 186;

  std::vector<MockResp> seq;
  seq.push_back(std::move(call));
  seq.push_back(std::move(answer));
  return seq;
}

MockExec::MockExec(std::vector<MockResp> seq) : seq_(std::move(seq)) {}

Result<runtime::ModelResponse> MockExec::Execute(std::string_view /*system*/,
                                                 std::string_view /*user*/) {
  // Falls back to the last entry once i_ reaches the script's length. With the two-entry
  // demonstration script, calls return entry 0, then entry 1, then entry 1 again for every further
  // call.
  const MockResp* r = &seq_.back();
  if (i_ < static_cast<int64_t>(seq_.size())) {
    r = &seq_[static_cast<size_t>(i_)];
    ++i_;
  }
  runtime::ModelResponse resp;
  resp.text = r->text;
  if (!r->tool.empty()) {
    runtime::ToolCall call;
    call.name = r->tool;
    call.params = r->params;
    resp.tool_call = std::move(call);
  }
  resp.input_tokens = r->in;
  resp.output_tokens = r->out;
  // The tokens used are the sum of the two counts: 449 + 16 = 465 for the tool call.
  resp.tokens_used = WrappingAdd(r->in, r->out);
  resp.latency_ns = kMockLatencyNs;
  return resp;
}

MockTools::MockTools() {
  results_.emplace(std::string(kDemoTool),
                   R"([{"name":"django","stars":89028},{"name":"flask","stars":72145},)"
                   R"({"name":"tornado","stars":22179}])");
}

// An unknown tool still returns OkStatus, so the agent receives an empty result rather than a
// failure.
Status MockTools::Handle(runtime::ToolCall& call) {
  auto it = results_.find(call.name);
  call.result = it == results_.end() ? std::string() : it->second;
  return OkStatus();
}

Result<telemetry::RunResult> HandleRun(const RunRequest& request, const RunEnvironment& env,
                                       const RunPlatform& platform) {
  // Context engine with its built-in budgets and weights and the one tool.
  context::Manager manager(context::DefaultBudget(), platform.clock);
  manager.RegisterTool(kDemoTool, kDemoTool, "search repos: search GitHub repositories",
                       R"({"name":"github_search_repos"})");
  context::Tracer tracer(platform.clock);
  // The ranker shares this memory and is given no store.
  auto memory = std::make_shared<context::ContextMemory>();
  context::ToolRanker ranker(memory, platform.clock, context::DefaultWeights(),
                             /*store=*/nullptr);
  context::Engine engine(manager, tracer, ranker, context::DefaultEngineConfig());

  MockTools tools;
  runtime::AgentConfig agent_config;  // 10 steps, 3 tool retries, 30 s, quiet, no budget

  // Only the exact, lower-case text "live" selects a live run.
  const bool live = request.mode == "live";
  // These are declared before the router and the agent, which are built over them. They are
  // therefore destroyed after the router and the agent at the end of the call.
  std::unique_ptr<runtime::Executor> client;
  std::unique_ptr<MockExec> mock;
  std::unique_ptr<router::Router> router;
  if (live) {
    std::string path = request.config.empty() ? "agent.yaml" : request.config;
    Result<config::Config> cfg =
        config::Load(path, config::Environment{env.openai_api_key, env.anthropic_api_key});
    if (!cfg.has_value()) return Error::Wrap("live: load config: ", cfg.error());
    const config::ModelConfig& m = cfg->model;
    Result<std::unique_ptr<runtime::Executor>> made = models::New(
        m.provider, m.name, m.api_key, m.base_url, m.max_tokens, platform.http, platform.clock);
    if (!made.has_value()) return Error::Wrap("live: provider: ", made.error());
    client = std::move(made).value();
    router = router::Router::NewSingle(*client);
    agent_config.provider = m.provider;
    agent_config.model = m.name;
  } else {
    mock = std::make_unique<MockExec>(DemoScript());
    router::Config rc;
    rc.strategy = std::string(router::kStrategyCostOptimized);
    rc.fast_model.provider = "openai";
    rc.fast_model.name = "gpt-4o-mini";
    rc.strong_model.provider = "openai";
    rc.strong_model.name = "gpt-4o";
    // One MockExec serves as both the fast and the strong model and keeps a single position in the
    // script. The script's order therefore holds whichever model the cost-optimized strategy
    // picks.
    router = router::Router::New(std::move(rc), *mock, *mock);
    agent_config.provider = "openai";
    agent_config.model = "gpt-4o";
  }

  runtime::ToolchainCodeExecutor code(
      platform.runner, platform.clock,
      runtime::CodeExecEnv{env.path, env.tmpdir, env.gocache, env.xdg_cache_home, env.home,
                           env.lang, env.lc_all});
  std::unique_ptr<runtime::Agent> agent =
      runtime::NewAgent(engine, *router, tools, code, platform.clock, agent_config);
  // Taken just before the agent runs, so the run result's timing covers only the agent run.
  const telemetry::UnixNanos started_at = platform.clock.NowUnixNanos();
  runtime::TaskResult result = agent->Run(kTaskID, request.task);

  std::vector<telemetry::StepRouting> routing;
  for (const router::Decision& d : router->Decisions()) {
    routing.push_back(telemetry::StepRouting{d.step, d.model_used, d.reason});
  }
  telemetry::RunResult run =
      telemetry::FromTaskResult(platform.clock, request.task, result, routing, started_at);
  // Replaces the providers with the single configured one; only a demonstration run is labeled a
  // ranking task.
  run.providers = {{agent_config.provider, "configured"}};
  if (!live) run.task_type = "ranking";
  return run;
}

}  // namespace qor::bridge
