/*
 * Tests of Agent::Run that play scripted model outcomes through a real context engine, with fake
 * tools, a code executor that runs nothing unless told to, and fake or ticking clocks. Each test
 * scripts the model's responses, runs one task, and checks the step records, the prompts sent, the
 * step announcements, the cost report, the metrics, the console trace and the emitted events. The
 * AgentTest fixture builds the manager, tracer, ranker and engine over one clock and registers the
 * search tool; Make builds an agent over these shared parts. Small governor doubles implement both
 * hook interfaces to steer the loop through predictions, confidences and rejections.
 */
#include "runtime/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "context/engine.h"
#include "context/manager.h"
#include "context/ranker.h"
#include "context/tracer.h"
#include "runtime/events.h"
#include "runtime/prompts.h"
#include "runtime/quality.h"
#include "testing/fake_clock.h"

namespace qor::runtime {
namespace {

// Nanoseconds per millisecond. Answer gives every response 500 ms of latency, which the
// demonstration test expects as the duration of its completing step.
constexpr int64_t kMs = 1'000'000;

// One scripted model outcome: a response or an error.
struct Scripted {
  // Exactly one side is used: Execute returns the response when present and otherwise an error
  // carrying `error`.
  std::optional<ModelResponse> response;
  std::string error;
};

// tokens_used is the sum of both counts, so the defaults give 15 per step, and a two-step run
// gives the 30 tokens that the verbose trace tests expect.
Scripted Answer(std::string text, int64_t in = 10, int64_t out = 5) {
  ModelResponse r;
  r.text = std::move(text);
  r.input_tokens = in;
  r.output_tokens = out;
  r.tokens_used = in + out;
  r.latency_ns = 500 * kMs;
  return Scripted{r, ""};
}

// Built on an answer with empty text, so only the structured tool call decides what the agent
// does; the token counts are handled as in Answer.
Scripted Call(std::string tool, std::map<std::string, json::Value> params = {}, int64_t in = 10,
              int64_t out = 5) {
  Scripted s = Answer("", in, out);
  ToolCall c;
  c.name = std::move(tool);
  c.params = std::move(params);
  s.response->tool_call = std::move(c);
  return s;
}

// No response, so the executor returns this message as an error and the agent records an "error"
// step.
Scripted Fail(std::string error) { return Scripted{std::nullopt, std::move(error)}; }

// A step-aware executor that plays a script (its last entry repeating) and
// records every announcement and prompt pair.
class ScriptExec final : public StepAwareExecutor {
 public:
  // When a clock is given, every Execute sleeps `advance_ns` on it, which lets the deadline test
  // move the fake clock forward during a model call. The script needs at least one entry.
  explicit ScriptExec(std::vector<Scripted> script, platform::Clock* clock = nullptr,
                      int64_t advance_ns = 0)
      : script_(std::move(script)), clock_(clock), advance_ns_(advance_ns) {}

  // Prompts are recorded before the script is consulted, so `systems` and `users` count every
  // call, failed ones included. The index stops at the last entry: with two entries, calls 0, 1
  // and 2 play entries 0, 1 and 1.
  Result<ModelResponse> Execute(std::string_view system, std::string_view user) override {
    systems.emplace_back(system);
    users.emplace_back(user);
    if (clock_ != nullptr) clock_->SleepFor(advance_ns_);
    const Scripted& s = script_[std::min(calls_++, script_.size() - 1)];
    if (s.response.has_value()) return *s.response;
    return Error::Message(s.error);
  }
  // Records each (step, type) announcement in order; tests compare these pairs to see how the
  // agent labels the coming step.
  void SetStep(int64_t step, std::string_view step_type) override {
    steps.emplace_back(step, std::string(step_type));
  }

  std::vector<std::pair<int64_t, std::string>> steps;
  std::vector<std::string> systems;
  std::vector<std::string> users;

 private:
  std::vector<Scripted> script_;
  size_t calls_ = 0;
  platform::Clock* clock_;
  int64_t advance_ns_;
};

// The same without SetStep.
class PlainExec final : public Executor {
 public:
  // Wraps a ScriptExec but derives only from Executor, so the agent has no SetStep to call; the
  // inner script still plays as usual.
  explicit PlainExec(std::vector<Scripted> script) : inner_(std::move(script)) {}
  Result<ModelResponse> Execute(std::string_view system, std::string_view user) override {
    return inner_.Execute(system, user);
  }

 private:
  ScriptExec inner_;
};

// Tools by name: a result text, or an error when the name is in `failing`.
class FakeTools final : public ToolHandler {
 public:
  // Every call is counted, failing ones included. A name in `failing` returns its error before
  // results are looked at, and a name in neither map succeeds with an empty result, as "other" and
  // "t1" do in the tests. The result is written into the caller's ToolCall.
  Status Handle(ToolCall& call) override {
    ++calls[call.name];
    if (auto f = failing.find(call.name); f != failing.end()) return Error::Message(f->second);
    auto r = results.find(call.name);
    call.result = r == results.end() ? "" : r->second;
    return OkStatus();
  }
  std::map<std::string, std::string> results;
  std::map<std::string, std::string> failing;
  std::map<std::string, int> calls;
};

// Executes no code unless given a result to report for every execution.
class NoCode final : public CodeExecutor {
 public:
  // Counts each request and reports `result`, which stays nullopt unless a test sets it.
  std::optional<CodeExecResult> ExecuteAndTest(std::string_view, std::string_view) override {
    ++calls;
    return result;
  }
  int calls = 0;
  std::optional<CodeExecResult> result;
};

// A monotonic clock that moves 1 ns at every reading.
class TickingClock final : public platform::Clock {
 public:
  // Every reading advances the clock, so any span measured between two readings is positive; the
  // zero-timeout test relies on this for a nonzero total time.
  int64_t NowUnixNanos() override { return 1'700'000'000'000'000'000 + ++t_; }
  int64_t MonotonicNanos() override { return ++t_; }
  void SleepFor(int64_t nanos) override { t_ += nanos; }

 private:
  int64_t t_ = 0;
};

// The task tests expect to be classed as "ranking"; the search tool is what the tool-loading tasks
// can call, and kDemoResult is what the fake handler returns for it.
constexpr std::string_view kSearchTool = "github_search_repos";
constexpr std::string_view kRankingTask = "What are the top GitHub repos for web frameworks?";
constexpr std::string_view kDemoAnswer =
    "Based on the GitHub search results:\n"
    "1. Django - 89028 stars - https://github.com/django/django\n"
    "2. Flask - 72145 stars - https://github.com/pallets/flask\n"
    "3. Tornado - 22179 stars - https://github.com/tornadoweb/tornado";
constexpr std::string_view kDemoResult =
    R"([{"name":"django","stars":89028},{"name":"flask","stars":72145},)"
    R"({"name":"tornado","stars":22179}])";

// A context engine with the given tools registered, and an agent over it.
class AgentTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so fake_ exists before clock_ binds to it, and the
  // manager, tracer and ranker exist before the engine borrows them. Test fixtures use the default
  // argument, which selects the fake clock.
  explicit AgentTest(platform::Clock* clock = nullptr)
      : clock_(clock != nullptr ? *clock : fake_),
        manager_(context::DefaultBudget(), clock_),
        tracer_(clock_),
        ranker_(std::make_shared<context::ContextMemory>(), clock_),
        engine_(manager_, tracer_, ranker_) {
    // Registering the tool lets ranking and retrieval tasks that mention searching load it into
    // the plan; the fake handler's result for it is set just below.
    manager_.RegisterTool(kSearchTool, kSearchTool, "search repos: search GitHub repositories",
                          R"({"name":"github_search_repos"})");
    tools_.results[std::string(kSearchTool)] = std::string(kDemoResult);
  }

  // Provider and model choose the prices the cost tracker applies; the remaining fields keep their
  // defaults of ten steps, three tool retries and a 30 s timeout.
  static AgentConfig Config() {
    AgentConfig c;
    c.provider = "openai";
    c.model = "gpt-4o";
    return c;
  }

  // The agent borrows the fixture's engine, tools, code executor and clock, so it must not outlive
  // the fixture.
  std::unique_ptr<Agent> Make(Executor& exec, AgentConfig config = Config()) {
    return NewAgent(engine_, exec, tools_, code_, clock_, std::move(config));
  }

  static std::vector<std::string> Actions(const TaskResult& r) {
    std::vector<std::string> out;
    for (const StepRecord& s : r.steps) out.push_back(s.action);
    return out;
  }

  // Declared before clock_ so that clock_ can refer to it during construction.
  testing::FakeClock fake_;
  platform::Clock& clock_;
  context::Manager manager_;
  context::Tracer tracer_;
  context::ToolRanker ranker_;
  context::Engine engine_;
  FakeTools tools_;
  NoCode code_;
};

using Steps = std::vector<std::pair<int64_t, std::string>>;
using Strings = std::vector<std::string>;

// total_tokens 1533 is 449 + 16 + 882 + 186 from both steps. The tool step's duration is 0 while
// the completing step's equals the response latency of 500 ms.
TEST_F(AgentTest, DemonstrationScriptCallsToolThenCompletes) {
  std::map<std::string, json::Value> params;
  params.emplace("query", json::Value::String("web frameworks"));
  params.emplace("sort", json::Value::String("stars"));
  ScriptExec exec({Call(std::string(kSearchTool), params, 449, 16),
                   Answer(std::string(kDemoAnswer), 882, 186)});
  auto agent = Make(exec);
  TaskResult r = agent->Run("qor-run", kRankingTask);

  EXPECT_EQ(exec.steps, (Steps{{1, "tool_call"}, {2, "complete"}}));
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.task_id, "qor-run");
  EXPECT_EQ(r.total_tokens, 1533);
  EXPECT_EQ(r.trace_id, "trace-1-qor-run");

  const StepRecord& call = r.steps[0];
  EXPECT_EQ(call.step, 1);
  EXPECT_EQ(call.action, "tool_call");
  EXPECT_EQ(call.tool_name, kSearchTool);
  // Parameters render in the std::map's key order as "map[key:value ...]".
  EXPECT_EQ(call.input, "map[query:web frameworks sort:stars]");
  EXPECT_EQ(call.output, kDemoResult);
  EXPECT_EQ(call.input_tokens, 449);
  EXPECT_EQ(call.output_tokens, 16);
  EXPECT_EQ(call.duration_ns, 0);  // the fake clock did not move
  EXPECT_EQ(call.strategy, "minimal");

  const StepRecord& done = r.steps[1];
  EXPECT_EQ(done.action, "complete");
  EXPECT_EQ(done.output, kDemoAnswer);
  EXPECT_EQ(done.duration_ns, 500 * kMs);
  EXPECT_EQ(done.strategy, "minimal");
  EXPECT_EQ(r.output,
            DeduplicateResponse(CleanResponse(kDemoAnswer, "ranking", DefaultQualityConfig())));

  // The second prompt carries the tool's data.
  ASSERT_EQ(exec.users.size(), 2u);
  // The follow-up prompt replays the optimized task, an assistant note naming the tool, the tool's
  // data and an instruction to answer only from that data, ending with the assistant cue.
  EXPECT_EQ(exec.users[1],
            StrCat({"User: ", OptimizePrompt(kRankingTask, "ranking"),
                    "\n\nAssistant: I called github_search_repos and got results.\n\nUser: "
                    "Tool github_search_repos returned this data:\n",
                    kDemoResult,
                    "\n\nUsing ONLY the data above, answer the original question. Do NOT make "
                    "up information.\n\nAssistant: "}));
  // The system prompt: tool instructions around the rendered context, then
  // the ranking rules.
  EXPECT_EQ(exec.systems[0],
            EnhanceSystemPrompt(BuildSystemPrompt(manager_.Render(), {std::string(kSearchTool)}),
                                "ranking"));

  // Every step priced as recorded with the agent's model; tool cost fed back.
  ASSERT_TRUE(r.cost_report.has_value());
  ASSERT_EQ(r.cost_report->steps.size(), 2u);
  // 449 input tokens times the model's input price of 2.5e-6 dollars per token.
  EXPECT_EQ(r.cost_report->steps[0].input_cost, 449 * 2.5e-6);
  EXPECT_EQ(r.cost_report->steps[1].output_tokens, 186);
  EXPECT_EQ(r.cost_report->task_id, "qor-run");
  // The cost attributed to the tool in the report is fed back into the ranker's statistics for
  // that tool.
  std::optional<context::ToolStats> stats = ranker_.Stats(kSearchTool);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->avg_cost, r.cost_report->cost_by_tool.at(std::string(kSearchTool)));

  MetricsSnapshot m = agent->metrics().Snapshot();
  EXPECT_EQ(m.tasks_total, 1);
  EXPECT_EQ(m.tasks_succeeded, 1);
  EXPECT_EQ(m.tool_calls_success, 1);
  EXPECT_EQ(m.total_tokens, 1533);
}

// The first answer comes before any successful tool call, so the grounding gate rejects it; its
// tokens are still recorded but it carries no strategy. The next prompt adds the instruction to
// call a tool, and the rejected step is followed by a "tool_call" announcement.
TEST_F(AgentTest, UngroundedAnswerIsRejectedUntilAToolSucceeds) {
  ScriptExec exec(
      {Answer("from memory"), Call(std::string(kSearchTool)), Answer(std::string(kDemoAnswer))});
  TaskResult r = Make(exec)->Run("t", kRankingTask);
  EXPECT_EQ(Actions(r), (Strings{"grounding_rejected", "tool_call", "complete"}));
  EXPECT_EQ(r.steps[0].output, "Answer rejected: tools available but none called successfully");
  EXPECT_EQ(r.steps[0].input_tokens, 10);
  EXPECT_EQ(r.steps[0].strategy, "");
  EXPECT_EQ(exec.users[1],
            StrCat({"User: ", OptimizePrompt(kRankingTask, "ranking"),
                    "\n\nUser: You MUST call a tool before answering. Do NOT answer from memory. "
                    "Use one of the available tools to get real data. Respond with TOOL_CALL: "
                    "tool_name({\"params\"}).\n\nAssistant: "}));
  EXPECT_EQ(exec.steps, (Steps{{1, "tool_call"}, {2, "tool_call"}, {3, "complete"}}));
  EXPECT_EQ(r.output, kDemoAnswer.substr(0, kDemoAnswer.size()));
}

// Each run allows one step, so the gate's verdict on the first answer decides the only action. The
// last two cases differ only in whether a loaded tool matches the ranking task.
TEST_F(AgentTest, GroundingGateSkipsTaskTypesWithoutGroundingAndRunsWithoutTools) {
  struct Case {
    const char* task;
    bool rejected;
  };
  const Case cases[] = {
      {"Explain why github repos matter", false},        // reasoning
      {"Summarize the github repos", false},             // summarization
      {"Implement a function for github repos", false},  // coding
      {"Tell me about github repos", false},             // general
      {"Find github repos", true},                       // retrieval
      {"Compare two search engines", true},              // ranking, tools loaded
      {"Compare two databases", false},                  // ranking, no tool loaded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    ScriptExec exec({Answer("Plain answer text that is long enough to pass checks.")});
    AgentConfig cfg = Config();
    cfg.max_steps = 1;
    TaskResult r = Make(exec, cfg)->Run("t", c.task);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].action, c.rejected ? "grounding_rejected" : "complete");
  }
}

// With the default budget of three retries, the handler is called three times; afterwards the tool
// is refused without calling it. Refused steps record no tokens, duration or strategy even though
// the model was asked again, and the run fails with empty output.
TEST_F(AgentTest, FailingToolIsRefusedAfterItsRetryBudget) {
  tools_.failing["broken"] = "upstream 503";
  ScriptExec exec({Call("broken")});
  AgentConfig cfg = Config();
  cfg.max_steps = 5;
  TaskResult r = Make(exec, cfg)->Run("t", "Tell me something");
  EXPECT_EQ(Actions(r), (Strings{"tool_call_retry", "tool_call_retry", "tool_call_retry",
                                 "retry_exhausted", "retry_exhausted"}));
  EXPECT_EQ(tools_.calls["broken"], 3);
  EXPECT_EQ(r.steps[0].output, "upstream 503");
  EXPECT_EQ(r.steps[0].input, "map[]");
  const StepRecord& refused = r.steps[3];
  EXPECT_EQ(refused.tool_name, "broken");
  EXPECT_EQ(refused.output, "tool broken exceeded retry budget (3)");
  EXPECT_EQ(refused.input_tokens, 0);
  EXPECT_EQ(refused.output_tokens, 0);
  EXPECT_EQ(refused.duration_ns, 0);
  EXPECT_EQ(refused.strategy, "");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.output, "");
  // A failure is followed by "retry", a refusal by "tool_call".
  EXPECT_EQ(exec.steps,
            (Steps{{1, "tool_call"}, {2, "retry"}, {3, "retry"}, {4, "retry"}, {5, "tool_call"}}));
  // The prompt after the first failure reports the tool's error text back to the model as an
  // assistant turn.
  EXPECT_NE(exec.users[1].find("Assistant: I tried to call broken but it failed: upstream 503"),
            std::string::npos);
  EXPECT_NE(exec.users[4].find("User: Tool broken has failed too many times. Use a DIFFERENT "
                               "tool or explain why no tool can answer this."),
            std::string::npos);
}

// After the tool fails, the second step's system prompt is the plain tool prompt without the
// ranking rules, and the ranker counts the failure.
TEST_F(AgentTest, ToolFailureAdaptsPlanAndDropsQualityRules) {
  tools_.failing[std::string(kSearchTool)] = "missing required params: query";
  ScriptExec exec({Call(std::string(kSearchTool)), Answer("Done.")});
  AgentConfig cfg = Config();
  cfg.max_steps = 2;
  TaskResult r = Make(exec, cfg)->Run("t", kRankingTask);
  ASSERT_EQ(exec.systems.size(), 2u);
  const std::string rules = EnhanceSystemPrompt("", "ranking");  // the ranking rules block alone
  ASSERT_FALSE(rules.empty());
  EXPECT_NE(exec.systems[0].find(rules), std::string::npos);
  EXPECT_EQ(exec.systems[1].find(rules), std::string::npos);
  EXPECT_EQ(exec.systems[1], BuildSystemPrompt(manager_.Render(), {std::string(kSearchTool)}));
  std::optional<context::ToolStats> stats = ranker_.Stats(kSearchTool);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->failures, 1);
}

// Every step is an "error" with no tokens, the run stops short of the ten-step limit, and no step
// is announced as a retry.
TEST_F(AgentTest, ModelFailureEndsRunWithoutNewPlan) {
  // The first plan loads no tool for this task; the engine then tries again
  // with new plans until its retry limit.
  ScriptExec exec({Fail("qor/openai: HTTP 500 after 3 retries: oops")});
  TaskResult r = Make(exec)->Run("t", "Tell me something");
  ASSERT_FALSE(r.steps.empty());
  for (const StepRecord& s : r.steps) {
    EXPECT_EQ(s.action, "error");
    EXPECT_EQ(s.output, "qor/openai: HTTP 500 after 3 retries: oops");
    EXPECT_EQ(s.input_tokens, 0);
  }
  EXPECT_LT(r.steps.size(), 10u);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.total_tokens, 0);
  for (size_t i = 0; i < exec.steps.size(); ++i) EXPECT_EQ(exec.steps[i].second, "tool_call");
}

// The response has both a structured call and final-looking text; the structured call decides, and
// the unknown tool name yields an empty result.
TEST_F(AgentTest, StructuredToolCallWinsOverText) {
  Scripted s = Call("other");
  s.response->text = "Final answer without any tool line";
  ScriptExec exec({s, Answer("The answer is 42, plainly stated here.")});
  TaskResult r = Make(exec)->Run("t", "Tell me something");
  EXPECT_EQ(Actions(r), (Strings{"tool_call", "complete"}));
  EXPECT_EQ(r.steps[0].tool_name, "other");
  EXPECT_EQ(r.steps[0].output, "");
}

// The TOOL_CALL line is found despite surrounding text and leading spaces, and its key=value
// arguments become the same map form as structured parameters.
TEST_F(AgentTest, TextProtocolToolCall) {
  ScriptExec exec(
      {Answer("Let me look.\n  TOOL_CALL: github_search_repos(query=web, sort=stars)\nok"),
       Answer(std::string(kDemoAnswer))});
  TaskResult r = Make(exec)->Run("t", kRankingTask);
  EXPECT_EQ(Actions(r), (Strings{"tool_call", "complete"}));
  EXPECT_EQ(r.steps[0].input, "map[query:web sort:stars]");
  EXPECT_TRUE(r.success);
}

// With no steps the model is never called, yet the run still counts as one failed task and returns
// an empty cost report.
TEST_F(AgentTest, ZeroStepsRecordsNothing) {
  ScriptExec exec({Answer("x")});
  AgentConfig cfg = Config();
  cfg.max_steps = 0;
  auto agent = Make(exec, cfg);
  TaskResult r = agent->Run("t", "anything");
  EXPECT_TRUE(r.steps.empty());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.cost_report.has_value());
  EXPECT_TRUE(r.cost_report->steps.empty());
  MetricsSnapshot m = agent->metrics().Snapshot();
  EXPECT_EQ(m.tasks_total, 1);
  EXPECT_EQ(m.tasks_failed, 1);
  EXPECT_TRUE(exec.users.empty());
}

// The limit is checked before step 2's model call, so only one prompt is sent; the refusal is
// itself a recorded step and a cost report entry. Spent cost prints with six decimals and the
// limit with four.
TEST_F(AgentTest, BudgetIsTestedAtTheStartOfEachStep) {
  tools_.results["t1"] = "data";
  // 800 input tokens at GPT-4o's 2.5e-6 dollars cost 0.002.
  ScriptExec exec({Call("t1", {}, 800, 0)});
  AgentConfig cfg = Config();
  cfg.budget_limit = 0.001;
  TaskResult r = Make(exec, cfg)->Run("t", "Tell me something");
  EXPECT_EQ(Actions(r), (Strings{"tool_call", "budget_exceeded"}));
  EXPECT_EQ(r.steps[1].output, "cost_limit_exceeded: $0.002000 >= $0.0010");
  EXPECT_EQ(r.steps[1].step, 2);
  EXPECT_EQ(exec.users.size(), 1u);
  ASSERT_TRUE(r.cost_report.has_value());
  EXPECT_EQ(r.cost_report->steps.size(), 2u);
  EXPECT_TRUE(r.cost_report->budget_exceeded);
}

// Without provider or model, the agent uses the default config. The deadline has already passed
// when step 1 starts, so no prompt is sent, while the ticking clock still makes the total time
// positive.
TEST(AgentTimeoutTest, ZeroTimeoutEndsAtFirstStep) {
  TickingClock clock;
  context::Manager manager(context::DefaultBudget(), clock);
  context::Tracer tracer(clock);
  context::ToolRanker ranker(std::make_shared<context::ContextMemory>(), clock);
  context::Engine engine(manager, tracer, ranker);
  FakeTools tools;
  NoCode code;
  ScriptExec exec({Answer("x")});
  AgentConfig cfg;
  cfg.timeout_ns = 0;
  TaskResult r = NewAgent(engine, exec, tools, code, clock, cfg)->Run("t", "anything");
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].action, "timeout");
  EXPECT_EQ(r.steps[0].output, "execution_limit_exceeded: total timeout 0s");
  EXPECT_TRUE(exec.users.empty());
  EXPECT_GT(r.total_time_ns, 0);
}

// Each model call moves the fake clock 20 s; after two steps 40 s have passed, beyond the 30 s
// default, so step 3 is a timeout and each earlier step lasts 20 s.
TEST_F(AgentTest, DeadlinePassedDuringAStepEndsTheNext) {
  ScriptExec exec({Call("t1")}, &fake_, 20'000'000'000);
  TaskResult r = Make(exec)->Run("t", "Tell me something");
  EXPECT_EQ(Actions(r), (Strings{"tool_call", "tool_call", "timeout"}));
  EXPECT_EQ(r.steps[2].output, "execution_limit_exceeded: total timeout 30s");
  EXPECT_EQ(r.steps[0].duration_ns, 20'000'000'000);
  EXPECT_EQ(r.total_time_ns, 40'000'000'000);
}

// The code block lacks its closing brace. With ten steps the answer is corrected twice and the
// third attempt is accepted with a failure trailer; with one step the only attempt gets the same
// trailer. Corrections are announced "retry".
TEST_F(AgentTest, FailedCodeVerificationIsCorrectedTwiceThenAcceptedWithTrailer) {
  const std::string broken = "```go\nfunc add(a, b int) int {\n\treturn a + b\n```";
  for (int64_t max_steps : {10, 1}) {
    SCOPED_TRACE(max_steps);
    ScriptExec exec({Answer(broken)});
    AgentConfig cfg = Config();
    cfg.max_steps = max_steps;
    TaskResult r = Make(exec, cfg)->Run("t", "Implement a function that adds two numbers");
    const size_t attempts = max_steps == 1 ? 1 : 3;
    ASSERT_EQ(r.steps.size(), attempts);
    for (const StepRecord& s : r.steps) EXPECT_EQ(s.action, "complete");
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.output.find("\n\n❌ QOR: Verification failed (score: "), std::string::npos);
    EXPECT_TRUE(r.output.ends_with(
        "\nQOR could not produce verified output for this task. The code above may contain "
        "errors."));
    if (max_steps == 10) {
      EXPECT_EQ(exec.steps, (Steps{{1, "tool_call"}, {2, "retry"}, {3, "retry"}}));
      // The conversation restarts from the first prompt and the retry prompt.
      EXPECT_TRUE(exec.users[1].starts_with("User: "));
      EXPECT_NE(exec.users[1].find("CRITICAL: Return ONLY the complete, corrected code"),
                std::string::npos);
    }
  }
}

// An empty or blank answer is sent back twice and the third is kept as given, whitespace included,
// with the run failed. A TOOL_CALL line naming no tool is dropped from the answer rather than
// treated as a call.
TEST_F(AgentTest, EmptyAnswerIsSentBackTwiceThenAcceptedAsAFailure) {
  struct Case {
    std::string answer;
    bool success;
    std::string output;
  };
  const Case cases[] = {
      {"", false, ""},
      {" \n\t", false, " \n\t"},
      // A tool-call line naming no tool is left out; the rest is the answer.
      {"TOOL_CALL:   ", false, ""},
      {"Here is my answer.\nTOOL_CALL:   \nmore", true, "Here is my answer.\nmore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptExec exec({Answer(c.answer)});
    TaskResult r = Make(exec)->Run("t", "Hello there");
    EXPECT_EQ(Actions(r),
              c.success ? Strings{"complete"} : (Strings{"complete", "complete", "complete"}));
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.output, c.output);
  }
}

// Step 2's answer lacks a numbered list, metrics and links, so it is sent back; the third prompt
// holds the first prompt, the tool data and the list of issues. The correction is announced
// "retry" at step 3.
TEST_F(AgentTest, CorrectionKeepsTheToolData) {
  // A ranking answer without numbers and links fails verification; the
  // restarted conversation still holds what the tool returned.
  ScriptExec exec({Call(std::string(kSearchTool)), Answer("Django is popular."),
                   Answer(std::string(kDemoAnswer))});
  TaskResult r = Make(exec)->Run("t", kRankingTask);
  EXPECT_EQ(Actions(r), (Strings{"tool_call", "complete", "complete"}));
  EXPECT_TRUE(r.success);
  ASSERT_EQ(exec.users.size(), 3u);
  const std::string data =
      StrCat({"Tool github_search_repos returned this data:\n", kDemoResult,
              "\n\nUsing ONLY the data above, answer the original question. Do NOT make up "
              "information."});
  EXPECT_EQ(exec.users[2],
            StrCat({"User: ", OptimizePrompt(kRankingTask, "ranking"), "\n\nUser: ", data,
                    "\n\nUser: Your previous response had issues:\n\n"
                    "- no numbered list — rankings should use numbered items\n"
                    "- no quantitative metrics — rankings should include numbers\n"
                    "- no URLs — rankings should link to sources\n"
                    "\nFormat as numbered list with metrics in descending order and include "
                    "URLs.\n\n\nAssistant: "}));
  EXPECT_EQ(exec.steps, (Steps{{1, "tool_call"}, {2, "complete"}, {3, "retry"}}));
}

// In both cases the placeholder lint fails the answer: the tested code's score drops to 0.5, while
// the uncompiled code's 0.35 stays as it is. The verification event is the first line emitted and
// carries the same score.
TEST_F(AgentTest, FailingStructuralLintCapsTheScoreAndItsEvent) {
  // The code ran and passed its tests, yet a placeholder fails the lint: the
  // answer is not passed and its score is lowered to 0.5, never raised.
  const std::string answer =
      "```go\npackage main\n\nfunc main() {\n\t// TODO: more\n\tprintln(1)\n}\n```";
  CodeExecResult tested;
  tested.language = "go";
  tested.compiled = tested.ran = tested.tests_passed = true;
  CodeExecResult broken;
  broken.language = "go";
  broken.error = "boom";
  struct Case {
    std::string name;
    CodeExecResult exec;
    std::string event;
    std::string score;
  };
  const Case cases[] = {
      {"tested", tested,
       R"({"compiled":true,"event":"verification","level":"tested","score":0.5,)"
       R"("task":"Implement a function","tests_passed":true,"timestamp":1700000000})",
       "50%"},
      {"not compiled", broken,
       R"({"compiled":false,"event":"verification","level":"structural","score":0.35,)"
       R"("task":"Implement a function","tests_passed":false,"timestamp":1700000000})",
       "35%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    code_.result = c.exec;
    platform::StringOutput events;
    EventEmitter emitter(&events, fake_);
    ScriptExec exec({Answer(answer)});
    AgentConfig cfg = Config();
    cfg.max_steps = 1;
    auto agent = Make(exec, cfg);
    agent->SetEventEmitter(&emitter);
    TaskResult r = agent->Run("t", "Implement a function");
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.output.find(StrCat({"\n\n❌ QOR: Verification failed (score: ", c.score,
                                    "). Issues: contains placeholder code"})),
              std::string::npos)
        << r.output;
    std::string lines = events.str();
    ASSERT_TRUE(lines.starts_with(c.event + "\n")) << lines;
  }
}

// Only a coding task whose text asks for tests has the test line removed and the instruction
// against test code appended; the verbose console then notes the decomposition.
TEST_F(AgentTest, CodingTaskAskingForTestsGetsThemStripped) {
  const std::string task = "Implement a function that adds two ints.\n- Include unit tests too";
  struct Case {
    std::string task;
    std::string first_prompt;
    bool stripped;
  };
  const Case cases[] = {
      {task,
       "Implement a function that adds two ints.\n\n[Quality constraints: Write ONLY the code "
       "that directly solves this. No unnecessary abstractions. Do NOT include explanatory "
       "comments unless the logic is non-obvious. Do NOT wrap in unnecessary classes or design "
       "patterns unless asked. Use the simplest correct approach. Fewer lines = better. Include "
       "error handling only where it matters for correctness. If a standard library solution "
       "exists, use it instead of writing custom code.]\n\nIMPORTANT: Generate ONLY the main "
       "code. Do NOT include any test code, do NOT import \"testing\". Tests will be generated "
       "separately.",
       true},
      // Not a coding task: the test request stays and nothing is appended.
      {"Tell me about unit tests", OptimizePrompt("Tell me about unit tests", "general"), false},
      // A coding task without "test" keeps its prompt.
      {"Implement a function", OptimizePrompt("Implement a function", "coding"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    platform::StringOutput console;
    ScriptExec exec({Answer("Plain answer text that is long enough to pass checks.")});
    AgentConfig cfg = Config();
    cfg.max_steps = 1;
    cfg.verbose = true;
    auto agent = Make(exec, cfg);
    agent->SetConsole(&console);
    agent->Run("t", c.task);
    ASSERT_EQ(exec.users.size(), 1u);
    EXPECT_EQ(exec.users[0], c.first_prompt);
    EXPECT_EQ(console.str().find("├─ Task decomposition: tests stripped from first generation\n") !=
                  std::string::npos,
              c.stripped);
  }
}

// A governor that only predicts and reports a fixed confidence for tool results.
class SteeringGovernor final : public ExperienceHooks, public VerifierHooks {
 public:
  // Passes every check with `confidence` and records the step type of each prediction request, so
  // tests can steer the loop without rejections.
  std::string ExperienceHints(std::string_view) override { return ""; }
  std::string LearningSummary() override { return ""; }
  FailurePrediction PredictFailure(std::string_view, std::string_view step_type) override {
    predicted_for.emplace_back(step_type);
    return prediction;
  }
  void RecordOutcome(std::string_view, std::string_view, std::string_view, std::string_view, double,
                     double, std::string_view) override {}
  void EndTask(std::string_view) override {}
  bool ShouldEscalate(std::string_view) override { return false; }
  GovernorCheck VerifyAnswer(std::string_view, const ModelResponse&, bool, bool) override {
    return GovernorCheck{true, "", confidence, {}};
  }
  GovernorCheck VerifyToolResult(std::string_view, std::string_view) override {
    return GovernorCheck{true, "", confidence, {}};
  }
  FailurePrediction prediction;
  double confidence = 1.0;
  std::vector<std::string> predicted_for;
};

// Risk 0.755 prints rounded as 76%. The predicted failure turns step 1's announcement into "retry"
// and is asked for only once, for a "tool_call" step.
TEST_F(AgentTest, PredictedFailureForcesTheStrongModel) {
  SteeringGovernor g;
  g.prediction = FailurePrediction{true, 0.755, "flaky upstream"};
  Governor governor{&g, &g};
  const std::string predicted = "├─ Step 1: ⚠ PREDICTED FAILURE (risk=76%): flaky upstream\n";
  const std::string forcing = "│  ↳ Forcing strong model due to prediction\n";
  {
    // A step-aware executor hears "retry" instead of the ordinary announcement.
    ScriptExec exec({Answer("Plain answer text that is long enough to pass checks.")});
    platform::StringOutput console;
    AgentConfig cfg = Config();
    cfg.verbose = true;
    auto agent = Make(exec, cfg);
    agent->SetGovernor(&governor);
    agent->SetConsole(&console);
    agent->Run("t", "Tell me something");
    EXPECT_EQ(exec.steps, (Steps{{1, "retry"}}));
    EXPECT_NE(console.str().find(predicted + forcing), std::string::npos) << console.str();
    EXPECT_EQ(g.predicted_for, (Strings{"tool_call"}));
  }
  {
    // Without step announcements only the prediction is written.
    PlainExec exec({Answer("Plain answer text that is long enough to pass checks.")});
    platform::StringOutput console;
    AgentConfig cfg = Config();
    cfg.verbose = true;
    auto agent = Make(exec, cfg);
    agent->SetGovernor(&governor);
    agent->SetConsole(&console);
    agent->Run("t", "Tell me something");
    EXPECT_NE(console.str().find(predicted), std::string::npos);
    EXPECT_EQ(console.str().find(forcing), std::string::npos);
  }
}

// The check after the tool call sets the confidence for step 2. 0.3 is below 0.4, so the strong
// model is forced and the step is announced "retry"; 0.4 is not below 0.4 but is below 0.6, so the
// strong model is only preferred and the step is announced "complete"; 0.6 leaves no confidence
// line at all.
TEST_F(AgentTest, LowConfidenceSteersTheNextStep) {
  struct Case {
    double confidence;
    std::string announced;  // for step 2, after a successful tool call
    std::string line;       // the console line of step 2, empty for none
  };
  const Case cases[] = {
      {0.3, "retry", "├─ Step 2: ⚠ Very low confidence (30%) → forcing strong model\n"},
      {0.4, "complete", "├─ Step 2: ⚠ Low confidence (40%) → preferring strong model\n"},
      {0.6, "complete", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confidence);
    SteeringGovernor g;
    g.confidence = c.confidence;
    Governor governor{&g, &g};
    ScriptExec exec({Call(std::string(kSearchTool)), Answer(std::string(kDemoAnswer))});
    platform::StringOutput console;
    AgentConfig cfg = Config();
    cfg.verbose = true;
    auto agent = Make(exec, cfg);
    agent->SetGovernor(&governor);
    agent->SetConsole(&console);
    agent->Run("t", kRankingTask);
    EXPECT_EQ(exec.steps, (Steps{{1, "tool_call"}, {2, c.announced}}));
    if (c.line.empty()) {
      EXPECT_EQ(console.str().find("confidence ("), std::string::npos) << console.str();
    } else {
      EXPECT_NE(console.str().find(c.line), std::string::npos) << console.str();
    }
  }
}

// The loop runs the same without step announcements.
TEST_F(AgentTest, PlainExecutorHearsNoAnnouncements) {
  PlainExec exec({Call(std::string(kSearchTool)), Answer(std::string(kDemoAnswer))});
  TaskResult r = Make(exec)->Run("t", kRankingTask);
  EXPECT_EQ(Actions(r), (Strings{"tool_call", "complete"}));
}

// The trace reports 2 steps of 15 tokens each and 0 s, since the fake clock did not move. Of the
// $0.000150, 20 input tokens at 2.5e-6 account for $0.00005; the 10 output tokens account for the
// rest.
TEST_F(AgentTest, VerboseTraceOnlyWhenVerbose) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    platform::StringOutput console;
    ScriptExec exec({Call(std::string(kSearchTool)), Answer(std::string(kDemoAnswer))});
    AgentConfig cfg = Config();
    cfg.verbose = verbose;
    auto agent = Make(exec, cfg);
    agent->SetConsole(&console);
    agent->Run("qor-run", kRankingTask);
    if (!verbose) {
      EXPECT_EQ(console.str(), "");
    } else {
      EXPECT_TRUE(console.str().starts_with(
          StrCat({"\n┌─ QOR Agent: Task \"qor-run\"\n│  ", kRankingTask, "\n│\n"})));
      EXPECT_NE(console.str().find("├─ Step 1: TOOL_CALL — github_search_repos\n"),
                std::string::npos);
      EXPECT_TRUE(console.str().ends_with("│\n└─ Done: 2 steps, 30 tokens, 0s | Cost: $0.000150\n"))
          << console.str();
    }
  }
}

// Points the process's standard output at a temporary file for one scope.
class CapturedStdout {
 public:
  // Flushing first keeps earlier buffered output out of the capture. The original descriptor is
  // duplicated so it can be put back, and a failed redirect is reported as a test failure.
  CapturedStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    if (saved_ < 0 || file_ == nullptr || dup2(fileno(file_), STDOUT_FILENO) < 0) {
      ADD_FAILURE() << "cannot redirect standard output";
    }
  }
  // Restores output if the test did not call Restore itself.
  ~CapturedStdout() { Restore(); }
  // Restores standard output and returns what was written meanwhile.
  std::string Restore() {
    // A second call returns the text already read.
    if (saved_ < 0) return text_;
    // Flushing again moves the agent's buffered writes into the file before the original
    // descriptor is restored.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    // Rewinds to the start of the file before reading it back.
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text_.append(buf, n);
    std::fclose(file_);
    return text_;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// No console is set, so the verbose trace goes to the process's standard output, which is captured
// here.
TEST_F(AgentTest, VerboseTraceGoesToStandardOutputWithoutAConsole) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    ScriptExec exec({Call(std::string(kSearchTool)), Answer(std::string(kDemoAnswer))});
    AgentConfig cfg = Config();
    cfg.verbose = verbose;
    auto agent = Make(exec, cfg);
    CapturedStdout captured;
    agent->Run("qor-run", kRankingTask);
    const std::string out = captured.Restore();
    if (!verbose) {
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_TRUE(
        out.starts_with(StrCat({"\n┌─ QOR Agent: Task \"qor-run\"\n│  ", kRankingTask, "\n│\n"})))
        << out;
    EXPECT_TRUE(out.ends_with("│\n└─ Done: 2 steps, 30 tokens, 0s | Cost: $0.000150\n")) << out;
  }
}

// One tool call and one completion give exactly two event lines: the tool call with its
// parameters, then the task completion with the run's total tokens.
TEST_F(AgentTest, EventsForToolCallsAndCompletion) {
  platform::StringOutput events;
  EventEmitter emitter(&events, fake_);
  std::map<std::string, json::Value> params;
  params.emplace("query", json::Value::String("web frameworks"));
  ScriptExec exec({Call(std::string(kSearchTool), params, 449, 16),
                   Answer(std::string(kDemoAnswer), 882, 186)});
  auto agent = Make(exec);
  agent->SetEventEmitter(&emitter);
  agent->Run("qor-run", kRankingTask);
  std::vector<std::string> lines;
  std::istringstream in(events.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("event":"tool_call")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("query":"web frameworks")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("event":"task_complete")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("total_tokens":1533)"), std::string::npos);
}

// A governor that rejects every answer and tool result once, with a fixed confidence.
class StrictGovernor final : public ExperienceHooks, public VerifierHooks {
 public:
  std::string ExperienceHints(std::string_view) override { return "\nHINTS"; }
  std::string LearningSummary() override { return "SUMMARY"; }
  FailurePrediction PredictFailure(std::string_view, std::string_view) override { return {}; }
  void RecordOutcome(std::string_view, std::string_view outcome, std::string_view,
                     std::string_view tool, double, double, std::string_view detail) override {
    outcomes.push_back(StrCat({std::string(outcome), "/", tool, "/", detail}));
  }
  void EndTask(std::string_view task_id) override { ended.emplace_back(task_id); }
  // Post-increment: true for the first two requests, false afterwards.
  bool ShouldEscalate(std::string_view) override { return escalations++ < 2; }
  GovernorCheck VerifyAnswer(std::string_view, const ModelResponse&, bool, bool) override {
    // Answers pass only after two escalations and tool results after one. Traced through the test:
    // step 1's tool result fails and escalates, step 2's answer fails and escalates, and step 3's
    // answer passes.
    return GovernorCheck{escalations >= 2, "looks wrong", confidence, {"made up"}};
  }
  GovernorCheck VerifyToolResult(std::string_view, std::string_view) override {
    return GovernorCheck{escalations >= 1, "bad data", confidence, {}};
  }
  double confidence = 0.5;
  int escalations = 0;
  std::vector<std::string> outcomes;
  std::vector<std::string> ended;
};

TEST_F(AgentTest, GovernorEscalatesAndSteersTheExecutor) {
  StrictGovernor g;
  Governor governor{&g, &g};
  ScriptExec exec({Call(std::string(kSearchTool)), Answer(std::string(kDemoAnswer))});
  platform::StringOutput console;
  AgentConfig cfg = Config();
  cfg.verbose = true;
  auto agent = Make(exec, cfg);
  agent->SetGovernor(&governor);
  agent->SetConsole(&console);
  TaskResult r = agent->Run("t", kRankingTask);
  // Both rejections are recorded as "verify_escalate". The first system prompt carries the hints,
  // step 2's prompt carries the tool rejection reason, the task is ended once under its id, and
  // the verbose trace ends with the learning summary.
  EXPECT_EQ(Actions(r), (Strings{"verify_escalate", "verify_escalate", "complete"}));
  EXPECT_EQ(r.steps[0].tool_name, kSearchTool);
  EXPECT_NE(exec.systems[0].find("\nHINTS"), std::string::npos);
  EXPECT_NE(exec.users[1].find("The previous tool call result was rejected by verification (bad "
                               "data). Please re-examine and try again more carefully."),
            std::string::npos);
  // Confidence 0.5 after each check: the next steps are announced "complete".
  EXPECT_EQ(exec.steps, (Steps{{1, "tool_call"}, {2, "complete"}, {3, "complete"}}));
  EXPECT_EQ(g.ended, (Strings{"t"}));
  EXPECT_TRUE(console.str().ends_with("SUMMARY"));
  EXPECT_EQ(g.outcomes.front(), "verification_failed/github_search_repos/verification_failed");
}

}  // namespace
}  // namespace qor::runtime
