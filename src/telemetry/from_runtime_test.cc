/*
 * Tests how FromTaskResult turns a runtime task result, its cost report and the router's decision
 * log into a RunResult, and how MapDecisionType renames step actions. Each test builds a
 * TaskResult by hand and passes a fake clock, so timestamps and the run's end can be checked
 * exactly. The Step helper makes cost rows whose tokens and costs grow with the step number, so
 * every decision's figures can be worked out by hand. The checks cover whether decisions exist at
 * all, which model and routing reason each one gets, the millisecond latency, the token total,
 * step error texts and the start and end times.
 */
#include "telemetry/from_runtime.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace qor::telemetry {
namespace {

// Step n gets 100n input tokens, 10n output tokens, an input cost of 0.001n, a fixed output cost
// of 0.0005 and their sum as the total. Step 3, for example, has 300 and 30 tokens and a total of
// 0.0035. The latency is given in nanoseconds so that the conversion to milliseconds can be
// checked.
cost::StepCost Step(int64_t n, std::string action, std::string tool, int64_t latency_ns) {
  cost::StepCost s;
  s.step = n;
  s.action = std::move(action);
  s.tool_name = std::move(tool);
  s.input_tokens = 100 * n;
  s.output_tokens = 10 * n;
  s.input_cost = 0.001 * static_cast<double>(n);
  s.output_cost = 0.0005;
  s.total_cost = s.input_cost + s.output_cost;
  s.latency_ns = latency_ns;
  return s;
}

// Only grounding_rejected is renamed. The other rows, including every failed-step action, must
// come back unchanged.
TEST(FromTaskResult, MapsDecisionTypes) {
  struct Case {
    const char* action;
    const char* type;
  };
  for (const Case& c :
       {Case{"grounding_rejected", "grounding"}, Case{"tool_call", "tool_call"},
        Case{"complete", "complete"}, Case{"retry", "retry"},
        Case{"tool_call_retry", "tool_call_retry"}, Case{"retry_exhausted", "retry_exhausted"},
        Case{"error", "error"}, Case{"timeout", "timeout"},
        Case{"budget_exceeded", "budget_exceeded"}, Case{"verify_escalate", "verify_escalate"}}) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(MapDecisionType(c.action), c.type);
  }
}

// A routing entry is passed but there is no cost report. The decisions must stay absent (written
// as null), not become an empty list, and the termination reason must follow success alone.
TEST(FromTaskResult, WithoutCostReportHasNoDecisions) {
  testing::FakeClock clock;
  for (bool success : {true, false}) {
    runtime::TaskResult r;
    r.task_id = "t";
    r.success = success;
    r.output = "out";
    RunResult got = FromTaskResult(clock, "task", r, {{1, "m", "why"}}, 0);
    EXPECT_EQ(got.run_id, "t");
    EXPECT_EQ(got.task, "task");
    EXPECT_FALSE(got.decisions.has_value());
    EXPECT_EQ(got.success, success);
    EXPECT_EQ(got.termination_reason, success ? "complete" : "error");
    EXPECT_EQ(got.output, "out");
    EXPECT_EQ(got.task_type, "");
    EXPECT_TRUE(got.providers.empty());
  }
}

// There are two routing entries for step 1, and the later one must win. Step 2 has none, so it
// falls back to the report's model label and an empty reason. Step 3's entry names no model, so
// only its reason is taken. Step 9 has no priced step, so its entry adds no decision.
TEST(FromTaskResult, TakesModelAndReasonFromLastRoutingOfTheStep) {
  testing::FakeClock clock;
  runtime::TaskResult r;
  r.task_id = "qor-run";
  r.success = true;
  cost::CostReport report;
  report.model = "OpenAI GPT-4o";
  report.steps = {Step(1, "tool_call", "search", 1'999'999),
                  Step(2, "grounding_rejected", "", 2'000'000),
                  Step(3, "complete", "", 500'000'000)};
  r.cost_report = report;
  std::vector<StepRouting> routing = {
      {1, "gpt-4o-mini", "fast first"},
      {1, "gpt-4o", "fallback: gpt-4o-mini failed, retrying with gpt-4o"},
      {3, "", "unnamed"},
      {9, "ghost", "unused"},
  };
  RunResult got = FromTaskResult(clock, "find things", r, routing, 0);
  ASSERT_TRUE(got.decisions.has_value());
  ASSERT_EQ(got.decisions->size(), 3u);
  const DecisionRecord& d1 = (*got.decisions)[0];
  EXPECT_EQ(d1.id, "decision_001");
  EXPECT_EQ(d1.sequence, 1);
  EXPECT_EQ(d1.decision_type, "tool_call");
  EXPECT_EQ(d1.action, "tool_call");
  EXPECT_EQ(d1.tool, "search");
  EXPECT_EQ(d1.model, "gpt-4o");
  EXPECT_EQ(d1.routing_reason, "fallback: gpt-4o-mini failed, retrying with gpt-4o");
  // 1'999'999 ns must give 1 ms, not 2, so the conversion truncates toward zero.
  EXPECT_EQ(d1.latency_ms, 1);
  EXPECT_EQ(d1.cost.input_tokens, 100);
  EXPECT_EQ(d1.cost.output_tokens, 10);
  EXPECT_EQ(d1.cost.input_cost, 0.001);
  EXPECT_EQ(d1.cost.output_cost, 0.0005);
  // With tool_cost at zero, model_cost and total_cost both equal input plus output cost: 0.001 +
  // 0.0005.
  EXPECT_EQ(d1.cost.model_cost, 0.001 + 0.0005);
  EXPECT_EQ(d1.cost.total_cost, 0.001 + 0.0005);
  EXPECT_EQ(d1.cost.tool_cost, 0);
  EXPECT_FALSE(d1.executed);

  const DecisionRecord& d2 = (*got.decisions)[1];
  EXPECT_EQ(d2.decision_type, "grounding");
  EXPECT_EQ(d2.action, "grounding_rejected");
  EXPECT_EQ(d2.model, "OpenAI GPT-4o");  // no routing for step 2
  EXPECT_EQ(d2.routing_reason, "");
  EXPECT_EQ(d2.latency_ms, 2);

  const DecisionRecord& d3 = (*got.decisions)[2];
  EXPECT_EQ(d3.model, "OpenAI GPT-4o");  // the routing names no model
  EXPECT_EQ(d3.routing_reason, "unnamed");
  EXPECT_EQ(d3.latency_ms, 500);

  EXPECT_EQ(got.termination_reason, "complete");
  // The token total is summed over every priced step: 110 + 220 + 330 = 660.
  EXPECT_EQ(got.total_tokens, 100 + 10 + 200 + 20 + 300 + 30);
}

// Each row becomes both a step record and a priced step with the same number and action. The error
// column is what the decision must carry. Outputs of tool_call, grounding_rejected and complete
// are never copied, even when they read like errors.
TEST(FromTaskResult, FailedStepsExplainTheRunAndStartIsGiven) {
  testing::FakeClock clock;
  runtime::TaskResult r;
  r.task_id = "qor-run";
  // The prefix plus 400 bytes is longer than kStepErrorLimit, so the expected error is its first
  // 300 bytes followed by "...".
  const std::string long_error = "qor/openai: HTTP 404: " + std::string(400, 'x');
  struct Row {
    std::string action, output, error;
  };
  const Row rows[] = {
      {"tool_call_retry", "upstream 503", "upstream 503"},
      {"retry_exhausted", "tool t exceeded retry budget (3)", "tool t exceeded retry budget (3)"},
      {"tool_call", "[]", ""},
      {"grounding_rejected", "Answer rejected: tools available but none called successfully", ""},
      {"complete", "answer", ""},
      {"error", "qor/openai: invalid_api_key: Incorrect API key provided",
       "qor/openai: invalid_api_key: Incorrect API key provided"},
      {"error", long_error, long_error.substr(0, 300) + "..."},
      {"timeout", "execution_limit_exceeded: total timeout 30s",
       "execution_limit_exceeded: total timeout 30s"},
      {"budget_exceeded", "cost_limit_exceeded: $0.002000 >= $0.0010",
       "cost_limit_exceeded: $0.002000 >= $0.0010"},
  };
  cost::CostReport report;
  int64_t n = 0;
  for (const Row& row : rows) {
    ++n;
    runtime::StepRecord s;
    s.step = n;
    s.action = row.action;
    s.output = row.output;
    r.steps.push_back(s);
    report.steps.push_back(Step(n, row.action, "", 0));
  }
  r.cost_report = report;
  // The clock moves 5 s before the call. completed_at must equal the given start plus those 5 s,
  // while started_at is the argument as given.
  clock.Advance(5'000'000'000);
  const UnixNanos started = 1'700'000'000'000'000'000;
  RunResult got = FromTaskResult(clock, "task", r, {}, started);
  ASSERT_TRUE(got.decisions.has_value());
  ASSERT_EQ(got.decisions->size(), std::size(rows));
  std::vector<std::string> want_errors;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].action);
    EXPECT_EQ((*got.decisions)[i].error, rows[i].error);
    if (!rows[i].error.empty()) want_errors.push_back(rows[i].error);
  }
  // The run's error list holds exactly the non-empty decision errors, in step order.
  EXPECT_EQ(got.errors, want_errors);
  EXPECT_EQ(got.termination_reason, "error");
  EXPECT_EQ(got.started_at, started);
  EXPECT_EQ(got.completed_at, started + 5'000'000'000);
}

}  // namespace
}  // namespace qor::telemetry
