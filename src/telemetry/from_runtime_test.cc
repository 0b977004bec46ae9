#include "telemetry/from_runtime.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace qor::telemetry {
namespace {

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

TEST(FromTaskResult, MapsDecisionTypes) {
  struct Case {
    const char* action;
    const char* type;
  };
  for (const Case& c : {Case{"grounding_rejected", "grounding"}, Case{"tool_call", "tool_call"},
                        Case{"complete", "complete"}, Case{"retry", "retry"},
                        Case{"tool_call_retry", "tool_call_retry"},
                        Case{"retry_exhausted", "retry_exhausted"}, Case{"error", "error"},
                        Case{"timeout", "timeout"}, Case{"budget_exceeded", "budget_exceeded"},
                        Case{"verify_escalate", "verify_escalate"}}) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(MapDecisionType(c.action), c.type);
  }
}

TEST(FromTaskResult, WithoutCostReportHasNoDecisions) {
  testing::FakeClock clock;
  for (bool success : {true, false}) {
    runtime::TaskResult r;
    r.task_id = "t";
    r.success = success;
    r.output = "out";
    RunResult got = FromTaskResult(clock, "task", r, {{1, "m", "why"}});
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
  RunResult got = FromTaskResult(clock, "find things", r, routing);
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
  EXPECT_EQ(d1.latency_ms, 1);
  EXPECT_EQ(d1.cost.input_tokens, 100);
  EXPECT_EQ(d1.cost.output_tokens, 10);
  EXPECT_EQ(d1.cost.input_cost, 0.001);
  EXPECT_EQ(d1.cost.output_cost, 0.0005);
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
  EXPECT_EQ(got.total_tokens, 100 + 10 + 200 + 20 + 300 + 30);
}

}  // namespace
}  // namespace qor::telemetry
