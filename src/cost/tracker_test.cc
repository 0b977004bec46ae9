/*
 * Exercises Tracker's per-step pricing, its per-millisecond rate, the model label, the budget
 * check, aggregated and serialized reports, wrapping totals and concurrent recording. Each test
 * builds a Tracker around a default ModelPricing. It records steps either through RecordStep,
 * which prices at that default, or through RecordStepWithModel, which prices by a named provider
 * and model. It then reads RunningCost, BudgetExceeded or a Report. At the GPT-4o prices these
 * tests expect, 4000 input tokens cost 0.01 and 1000 output tokens cost 0.01. Costs are compared
 * with exact equality.
 */
#include "cost/tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace qor::cost {
namespace {

// Nanoseconds per millisecond; every latency argument is in nanoseconds.
constexpr int64_t kMs = 1'000'000;

TEST(TrackerTest, PricesGpt4oStepExactly) {
  // The default is a local model, yet the step is priced as GPT-4o, so a known per-step model
  // overrides the tracker's default.
  Tracker t(ModelPricing("ollama", "llama3"));
  StepCost s =
      t.RecordStepWithModel(1, 4000, 1000, "tool_call", "search", 250 * kMs, "openai", "gpt-4o");
  EXPECT_EQ(s.input_cost, 0.01);
  EXPECT_EQ(s.output_cost, 0.01);
  EXPECT_EQ(s.total_cost, 0.02);
  EXPECT_EQ(s.model, "GPT-4o");
  // The step's 0.02 divided by 250 whole milliseconds.
  EXPECT_EQ(s.cost_per_ms, 0.02 / 250);
  EXPECT_EQ(t.RunningCost(), 0.02);
}

TEST(TrackerTest, UnknownModelKeepsDefaultPrice) {
  Tracker t(ModelPricing("openai", "gpt-4o"));
  // "gpt-9" is not a known model, so the step falls back to the tracker's own GPT-4o price and
  // display name.
  StepCost s = t.RecordStepWithModel(1, 4000, 0, "complete", "", 0, "openai", "gpt-9");
  EXPECT_EQ(s.input_cost, 0.01);
  EXPECT_EQ(s.model, "GPT-4o");
}

TEST(TrackerTest, CostPerMillisecondUsesWholeMilliseconds) {
  struct Case {
    int64_t latency_ns;
    double want;
  };
  const Case cases[] = {
      {0, 0}, {kMs - 1, 0}, {1'900'000, 0.02}, {2 * kMs, 0.01}, {-5 * kMs, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latency_ns);
    Tracker t(ModelPricing("openai", "gpt-4o"));
    EXPECT_EQ(t.RecordStep(1, 4000, 1000, "complete", "", c.latency_ns).cost_per_ms, c.want);
  }
}

TEST(TrackerTest, StepWithoutTokensHasNoModelAndStaysOutOfLabel) {
  Tracker t(ModelPricing("openai", "gpt-4o"));
  // A step with no tokens costs nothing and carries no model name.
  StepCost s = t.RecordStep(1, 0, 0, "error", "", kMs);
  EXPECT_EQ(s.total_cost, 0);
  EXPECT_EQ(s.model, "");
  // No step carries a model, so the label falls back to "none".
  EXPECT_EQ(t.Report().model, "none");
}

TEST(TrackerTest, ModelLabelListsDistinctModelsInFirstOrder) {
  Tracker t(ModelPricing("openai", "gpt-4o"));
  t.RecordStepWithModel(1, 10, 10, "tool_call", "", 0, "openai", "gpt-4o-mini");
  t.RecordStepWithModel(2, 10, 10, "tool_call", "", 0, "openai", "gpt-4o");
  t.RecordStepWithModel(3, 10, 10, "complete", "", 0, "openai", "gpt-4o-mini");
  // GPT-4o Mini is first seen at step 1 and GPT-4o at step 2; step 3 repeats Mini and adds
  // nothing. Two or more names are joined with " + " and marked " (routed)".
  EXPECT_EQ(t.Report().model, "GPT-4o Mini + GPT-4o (routed)");

  Tracker one(ModelPricing("openai", "gpt-4o"));
  // A single input token is enough for the step to carry the default model; one model gets no
  // suffix.
  one.RecordStep(1, 1, 0, "complete", "", 0);
  EXPECT_EQ(one.Report().model, "GPT-4o");
}

TEST(TrackerTest, BudgetExceededAtEqualityOnlyWhenSet) {
  Tracker none(ModelPricing("openai", "gpt-4o"));
  none.RecordStep(1, 4000, 1000, "complete", "", 0);
  // Without SetBudget the limit is 0, and the budget never counts as exceeded.
  EXPECT_FALSE(none.BudgetExceeded());
  CostReport r = none.Report();
  EXPECT_EQ(r.budget_limit, 0);
  EXPECT_EQ(r.budget_used_pct, 0);
  EXPECT_FALSE(r.budget_exceeded);

  Tracker t(ModelPricing("openai", "gpt-4o"));
  t.SetBudget(0.02);
  t.RecordStep(1, 4000, 0, "tool_call", "", 0);
  EXPECT_FALSE(t.BudgetExceeded());
  t.RecordStep(2, 0, 1000, "complete", "", 0);
  // Exceeded is tested with greater-or-equal: reaching the limit exactly already counts.
  EXPECT_TRUE(t.BudgetExceeded());  // 0.01 + 0.01 == 0.02
  r = t.Report();
  EXPECT_EQ(r.budget_limit, 0.02);
  EXPECT_EQ(r.budget_used_pct, 100);
  EXPECT_TRUE(r.budget_exceeded);
}

TEST(TrackerTest, EmptyReportJson) {
  Tracker t(ModelPricing("openai", "gpt-4o"));
  t.SetTaskID("t1");
  CostReport r = t.Report();
  EXPECT_EQ(r.model, "none");
  Result<std::string> j = json::Marshal(r);
  ASSERT_TRUE(j.has_value());
  // With no budget, the budget_limit and budget_used_pct keys are absent, while budget_exceeded
  // stays. The empty maps print as {} and the empty step list as [].
  EXPECT_EQ(*j, R"({"task_id":"t1","model":"none","attribution":{},"steps":[],"total_cost":0,)"
                R"("input_cost":0,"output_cost":0,"total_tokens":0,"total_latency_ms":0,)"
                R"("budget_exceeded":false,"cost_by_action":{},"cost_by_tool":{}})");
}

TEST(TrackerTest, ReportAggregatesStepsAndIsASnapshot) {
  Tracker t(ModelPricing("openai", "gpt-4o"));
  t.SetTaskID("task-7");
  t.SetBudget(0.08);
  t.RecordStep(1, 4000, 0, "tool_call", "search", 1'500'000);
  t.RecordStep(2, 0, 1000, "tool_call", "fetch", 2 * kMs);
  t.RecordStep(3, 4000, 1000, "complete", "", 3 * kMs);
  CostReport r = t.Report();
  EXPECT_EQ(r.steps.size(), 3u);
  EXPECT_EQ(r.total_tokens, 10000);
  // 1.5 + 2 + 3 ms are summed in nanoseconds, so no fraction is lost before conversion.
  EXPECT_EQ(r.total_latency_ns, 6'500'000);
  EXPECT_EQ(r.input_cost, 0.02);
  EXPECT_EQ(r.output_cost, 0.02);
  EXPECT_EQ(r.total_cost, 0.01 + 0.01 + 0.02);
  EXPECT_EQ(r.cost_by_action,
            (std::map<std::string, double>{{"complete", 0.02}, {"tool_call", 0.01 + 0.01}}));
  EXPECT_EQ(r.cost_by_tool, (std::map<std::string, double>{{"fetch", 0.01}, {"search", 0.01}}));
  // 0.04 spent of 0.08 gives 50 percent.
  EXPECT_EQ(r.budget_used_pct, r.total_cost / 0.08 * 100);

  t.RecordStep(4, 1, 1, "complete", "", 0);
  // r keeps its three steps after a later record, so Report returns a copy, not a view.
  EXPECT_EQ(r.steps.size(), 3u);
  EXPECT_EQ(t.Report().steps.size(), 4u);

  Result<std::string> j = json::Marshal(r.steps[0]);
  ASSERT_TRUE(j.has_value());
  // 1.5 ms prints as latency_ms 1 (whole milliseconds), so cost_per_ms is 0.01 / 1.
  EXPECT_EQ(*j, R"({"step":1,"action":"tool_call","tool":"search","input_tokens":4000,)"
                R"("output_tokens":0,"input_cost":0.01,"output_cost":0,"total_cost":0.01,)"
                R"("latency_ms":1,"cost_per_ms":0.01,"model":"GPT-4o"})");
}

TEST(TrackerTest, TokenAndLatencyTotalsWrapInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Tracker t(ModelPricing("ollama", "llama3"));
  // kMax input tokens plus 1 output token exceed the int64 maximum by one. The same holds for kMax
  // ns plus step 2's 1 ns. Both totals wrap to the minimum.
  t.RecordStep(1, kMax, 1, "complete", "", kMax);
  t.RecordStep(2, 0, 0, "complete", "", 1);
  CostReport r = t.Report();
  EXPECT_EQ(r.total_tokens, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.total_latency_ns, std::numeric_limits<int64_t>::min());
}

TEST(TrackerTest, ConcurrentRecordingKeepsEveryStep) {
  Tracker t(ModelPricing("openai", "gpt-4o"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&t] {
      // Step numbers repeat across threads; duplicates are recorded, not merged.
      for (int j = 0; j < 250; ++j) t.RecordStep(j, 400, 0, "tool_call", "", 0);
    });
  }
  for (std::thread& th : threads) th.join();
  CostReport r = t.Report();
  // 4 threads × 250 steps = 1000 steps; 1000 × 400 tokens = 400,000.
  EXPECT_EQ(r.steps.size(), 1000u);
  EXPECT_EQ(r.total_tokens, 400000);
}

}  // namespace
}  // namespace qor::cost
