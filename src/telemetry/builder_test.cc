/*
 * Tests the run builder against a fake clock. They cover the exact JSON for an empty run and for a
 * supervised run, renumbering of decisions, when total cost is filled in, where each time comes
 * from, wrapping totals, and that Finish returns an independent copy that it recomputes.
 */
#include "telemetry/builder.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/fake_clock.h"

namespace qor::telemetry {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // 2023-11-14T22:13:20Z

// A marshal failure yields its message in angle brackets, so it shows as a mismatch against the
// expected JSON instead of stopping the test.
std::string Encode(const RunResult& r) {
  Result<std::string> out = json::Marshal(r);
  return out.has_value() ? *out : "<" + out.error().message() + ">";
}

DecisionRecord Decision(std::string type, std::string action, double total) {
  DecisionRecord d;
  d.decision_type = std::move(type);
  d.action = std::move(action);
  d.cost.total_cost = total;
  return d;
}

Supervision Verdict(std::string verdict) {
  Supervision s;
  s.verdict = std::move(verdict);
  return s;
}

TEST(BuilderTest, EmptyRunJson) {
  testing::FakeClock clock(kT0);
  Builder b = NewRun(clock, "run-1", "do it");
  // The 500 ms advance shows as the ".5" of completed_at, while started_at keeps the time of
  // construction.
  clock.Advance(500'000'000);
  // No AddDecision was made, so decisions encodes as null and every total and map is zero or
  // empty.
  EXPECT_EQ(Encode(b.Finish(true, "", "")),
            R"({"run_id":"run-1","task":"do it","started_at":"2023-11-14T22:13:20Z",)"
            R"("completed_at":"2023-11-14T22:13:20.5Z","success":true,"decisions":null,)"
            R"("total_tokens":0,"total_latency_ms":0,"total_cost":0,"cost_by_model":{},)"
            R"("cost_by_tool":{},"cost_by_action":{},)"
            R"("supervision":{"enabled":false,"interventions":0},"routing":{"by_model":{}},)"
            R"("tools":{"calls":0}})");
}

TEST(BuilderTest, RunWithSupervisionVerdictsJson) {
  testing::FakeClock clock(kT0);
  Builder b = NewRun(clock, "ext-run-1", "book a flight");
  b.SetTaskType("general");
  // An empty task type leaves "general" in place.
  b.SetTaskType("");
  // Decisions added without a timestamp take this time, 1.5 s after the start.
  clock.Advance(1'500'000'000);

  // A total of 0 makes AddDecision fill in 0.5 + 0.25 = 0.75.
  DecisionRecord d1 = Decision("supervision", "check", 0);
  // The stored copy gets "decision_001" in place of this id.
  d1.id = "mine";
  d1.model = "gpt-4o";
  d1.cost.input_tokens = 100;
  d1.cost.output_tokens = 20;
  d1.cost.model_cost = 0.5;
  d1.cost.tool_cost = 0.25;
  d1.latency_ms = 12;
  d1.supervision = Verdict("ALLOW");
  d1.supervision->retry_number = 0;
  d1.supervision->executed = true;
  d1.executed = true;
  DecisionRecord d2 = Decision("supervision", "check", 0.125);
  d2.tool = "search";
  d2.latency_ms = 30;
  d2.supervision = Verdict("REJECT");
  d2.supervision->retry_number = 0;
  d2.supervision->executed = false;
  d2.error = "blocked";
  // With no action, this cost is keyed by its decision type "supervision" in cost_by_action.
  DecisionRecord d3 = Decision("supervision", "", 0.25);
  d3.supervision = Verdict("RECOVERY_EXHAUSTED");
  d3.error = "blocked";
  DecisionRecord d4 = Decision("supervision", "check", 0.5);
  // A non-zero timestamp is kept as given.
  d4.timestamp = kT0 + 2'000'000'000;
  d4.supervision = Verdict("REJECT");
  DecisionRecord d5 = Decision("", "", 0);
  // An empty supervision turns supervision on without counting any verdict. The empty action and
  // type put its zero cost under "".
  d5.supervision = Supervision{};

  EXPECT_EQ(b.AddDecision(d1), "decision_001");
  EXPECT_EQ(b.AddDecision(d2), "decision_002");
  EXPECT_EQ(b.AddDecision(d3), "decision_003");
  EXPECT_EQ(b.AddDecision(d4), "decision_004");
  EXPECT_EQ(b.AddDecision(d5), "decision_005");
  EXPECT_EQ(d1.id, "mine");  // the producer's record is not changed
  // Finish stamps completion at 1.5 + 1.75 = 3.25 s after the start.
  clock.Advance(1'750'000'000);

  const std::string zero_cost =
      R"("input_tokens":0,"output_tokens":0,"input_cost":0,"output_cost":0,"model_cost":0)";
  // Totals traced from the five decisions: tokens 100 + 20 = 120, latency 12 + 30 = 42, and cost
  // 0.75 + 0.125 + 0.25 + 0.5 + 0 = 1.625. "check" gets 0.75 + 0.125 + 0.5 = 1.375 and REJECT gets
  // 0.125 + 0.5 = 0.625. The two REJECTs plus RECOVERY_EXHAUSTED make 3 interventions.
  EXPECT_EQ(
      Encode(b.Finish(false, "rejected", "no booking")),
      R"({"run_id":"ext-run-1","task":"book a flight","task_type":"general",)"
      R"("started_at":"2023-11-14T22:13:20Z","completed_at":"2023-11-14T22:13:23.25Z",)"
      R"("success":false,"termination_reason":"rejected","output":"no booking","decisions":[)"
      R"({"id":"decision_001","sequence":1,"timestamp":"2023-11-14T22:13:21.5Z",)"
      R"("decision_type":"supervision","action":"check","model":"gpt-4o",)"
      R"("cost":{"input_tokens":100,"output_tokens":20,"input_cost":0,"output_cost":0,)"
      R"("model_cost":0.5,"tool_cost":0.25,"total_cost":0.75},"latency_ms":12,)"
      R"("supervision":{"verdict":"ALLOW","retry_number":0,"executed":true},"executed":true},)"
      R"({"id":"decision_002","sequence":2,"timestamp":"2023-11-14T22:13:21.5Z",)"
      R"("decision_type":"supervision","action":"check","tool":"search",)"
      R"("cost":{)" +
          zero_cost +
          R"(,"total_cost":0.125},"latency_ms":30,)"
          R"("supervision":{"verdict":"REJECT","retry_number":0,"executed":false},)"
          R"("error":"blocked","executed":false},)"
          R"({"id":"decision_003","sequence":3,"timestamp":"2023-11-14T22:13:21.5Z",)"
          R"("decision_type":"supervision","cost":{)" +
          zero_cost +
          R"(,"total_cost":0.25},)"
          R"("latency_ms":0,"supervision":{"verdict":"RECOVERY_EXHAUSTED"},"error":"blocked",)"
          R"("executed":false},)"
          R"({"id":"decision_004","sequence":4,"timestamp":"2023-11-14T22:13:22Z",)"
          R"("decision_type":"supervision","action":"check","cost":{)" +
          zero_cost +
          R"(,"total_cost":0.5},"latency_ms":0,"supervision":{"verdict":"REJECT"},)"
          R"("executed":false},)"
          R"({"id":"decision_005","sequence":5,"timestamp":"2023-11-14T22:13:21.5Z",)"
          R"("decision_type":"","cost":{)" +
          zero_cost +
          R"(,"total_cost":0},"latency_ms":0,)"
          R"("supervision":{},"executed":false}],)"
          R"("total_tokens":120,"total_latency_ms":42,"total_cost":1.625,)"
          R"("cost_by_model":{"gpt-4o":0.75},"cost_by_tool":{"search":0.125},)"
          R"("cost_by_action":{"":0,"check":1.375,"supervision":0.25},)"
          R"("cost_by_supervision":{"ALLOW":0.75,"RECOVERY_EXHAUSTED":0.25,"REJECT":0.625},)"
          R"("supervision":{"enabled":true,"interventions":3,)"
          R"("by_verdict":{"ALLOW":1,"RECOVERY_EXHAUSTED":1,"REJECT":2}},)"
          R"("routing":{"by_model":{"gpt-4o":1}},"tools":{"calls":1,"by_tool":{"search":1}},)"
          R"("errors":["blocked","blocked"]})");
}

TEST(BuilderTest, RenumbersDecisionsWhateverTheirIds) {
  testing::FakeClock clock(kT0);
  Builder b = NewRun(clock, "r", "t");
  for (const char* id : {"x", "y", "z"}) {
    DecisionRecord d;
    d.id = id;
    // Both the given id and this sequence are replaced by the builder's own numbering.
    d.sequence = 42;
    b.AddDecision(d);
  }
  RunResult r = b.Finish(true, "", "");
  ASSERT_TRUE(r.decisions.has_value());
  ASSERT_EQ(r.decisions->size(), 3u);
  for (int64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const DecisionRecord& d = (*r.decisions)[static_cast<size_t>(i)];
    EXPECT_EQ(d.id, "decision_00" + std::to_string(i + 1));
    EXPECT_EQ(d.sequence, i + 1);
  }

  // A fresh builder starts again at 1, and the thousandth id outgrows the three-digit padding.
  Builder wide = NewRun(clock, "r", "t");
  std::string last;
  for (int i = 0; i < 1000; ++i) last = wide.AddDecision(DecisionRecord{});
  EXPECT_EQ(last, "decision_1000");
}

TEST(BuilderTest, FillsTotalCostOnlyWhenZero) {
  struct Case {
    double model_cost, tool_cost, total, want;
  };
  // The 0.1 + 0.2 case compares against the same double sum, so exact equality holds despite
  // rounding.
  const Case cases[] = {
      {0.5, 0.25, 0, 0.75},
      {0.5, 0, 0.1, 0.1},
      {0.1, 0.2, 0, 0.1 + 0.2},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    testing::FakeClock clock(kT0);
    Builder b = NewRun(clock, "r", "t");
    DecisionRecord d;
    d.cost.model_cost = c.model_cost;
    d.cost.tool_cost = c.tool_cost;
    d.cost.total_cost = c.total;
    b.AddDecision(d);
    RunResult r = b.Finish(true, "", "");
    EXPECT_EQ((*r.decisions)[0].cost.total_cost, c.want);
    // The run total equals the one decision's total, which checks that the filled value is what
    // Finish sums.
    EXPECT_EQ(r.total_cost, c.want);
  }
}

TEST(BuilderTest, TimesComeFromTheClockAndSetStartedAt) {
  testing::FakeClock clock(kT0);
  Builder b = NewRun(clock, "r", "t");
  // Overrides the start stamped at construction.
  b.SetStartedAt(kT0 - 7);
  clock.Advance(10);
  b.AddDecision(DecisionRecord{});
  clock.Advance(10);
  RunResult r = b.Finish(true, "", "");
  EXPECT_EQ(r.started_at, kT0 - 7);
  EXPECT_EQ((*r.decisions)[0].timestamp, kT0 + 10);
  // Decision and completion times come from the clock at AddDecision and at Finish: 10 and 20 ns
  // after kT0.
  EXPECT_EQ(r.completed_at, kT0 + 20);
}

TEST(BuilderTest, TotalsWrapInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  testing::FakeClock clock(kT0);
  Builder b = NewRun(clock, "r", "t");
  DecisionRecord d;
  d.cost.input_tokens = kMax;
  d.cost.output_tokens = 1;
  d.latency_ms = kMax;
  b.AddDecision(d);
  d.cost.input_tokens = 0;
  d.latency_ms = 1;
  b.AddDecision(d);
  RunResult r = b.Finish(true, "", "");
  // Tokens: max + 1 wraps to min, then the second decision's one output token gives min + 1.
  // Latency: max + 1 wraps to min.
  EXPECT_EQ(r.total_tokens, std::numeric_limits<int64_t>::min() + 1);
  EXPECT_EQ(r.total_latency_ms, std::numeric_limits<int64_t>::min());
}

TEST(BuilderTest, FinishReturnsACopyAndRecomputes) {
  testing::FakeClock clock(kT0);
  Builder b = NewRun(clock, "r", "t");
  DecisionRecord d = Decision("tool_call", "", 1);
  d.error = "e";
  b.AddDecision(d);
  RunResult first = b.Finish(true, "", "");
  // Changing the returned copy leaves the builder's run untouched, so the next Finish shows no
  // providers.
  first.providers["openai"] = "gpt-4o";
  RunResult second = b.Finish(true, "", "");
  EXPECT_TRUE(second.providers.empty());
  // Errors are cleared before being refilled, so a second Finish holds "e" once, not twice.
  EXPECT_EQ(second.errors, std::vector<std::string>{"e"});
  EXPECT_EQ(second.total_cost, 1);
}

}  // namespace
}  // namespace qor::telemetry
