/*
 * Checks RuntimeMetrics through its public calls: zero state and its JSON, counting and averaging
 * over several runs, wrap-around of the sums and concurrent recording under the lock. Expected
 * numbers are derived by hand from the recorded steps.
 */
#include "runtime/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace qor::runtime {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Builds a step with only action, tool and duration set.
StepRecord Step(std::string action, std::string tool = "", int64_t duration_ns = 0) {
  StepRecord s;
  s.action = std::move(action);
  s.tool_name = std::move(tool);
  s.duration_ns = duration_ns;
  return s;
}

TEST(RuntimeMetricsTest, NewMetricsAreZero) {
  std::unique_ptr<RuntimeMetrics> m = NewRuntimeMetrics();
  // A default MetricsSnapshot has all counters at zero and no latencies, so one equality covers
  // every field.
  EXPECT_EQ(m->Snapshot(), MetricsSnapshot{});
  EXPECT_EQ(json::Marshal(m->Snapshot()).value(),
            "{\"tasks_total\":0,\"tasks_succeeded\":0,\"tasks_failed\":0,\"tool_calls_total\":0,"
            "\"tool_calls_success\":0,\"tool_calls_failed\":0,\"grounding_rejects\":0,"
            "\"param_rejects\":0,\"total_tokens\":0,\"total_latency_ms\":0,\"avg_latency_ms\":0}");
}

// The tool_call steps with 7, "" and 3 give three successes, the retry one failure;
// retry_exhausted, complete and the capitalised Tool_call count nothing. Only the named calls
// leave samples {7, 3}. Tokens 1533 + 7 + 0 = 1540; times 10 + 10 + 11 = 31 s, averaging 31e9 / 3
// = 10333333333 after truncation. Runs b and c leave success unset and count as failures.
TEST(RuntimeMetricsTest, RecordTaskCountsStepsAndAverages) {
  RuntimeMetrics m;
  TaskResult a;
  a.success = true;
  a.total_tokens = 1533;
  a.total_time_ns = 10 * kSecond;
  a.steps = {Step("tool_call", "search", 7), Step("tool_call_retry", "search", 9),
             Step("grounding_rejected"),     Step("tool_call", "", 5),
             Step("retry_exhausted", "x"),   Step("complete"),
             Step("Tool_call", "search", 1), Step("tool_call", "search", 3)};
  m.RecordTask(a);
  TaskResult b;  // no steps
  b.total_tokens = 7;
  b.total_time_ns = 10 * kSecond;
  m.RecordTask(b);
  TaskResult c;
  c.total_time_ns = 11 * kSecond;
  m.RecordTask(c);

  MetricsSnapshot s = m.Snapshot();
  EXPECT_EQ(s.tasks_total, 3);
  EXPECT_EQ(s.tasks_succeeded, 1);
  EXPECT_EQ(s.tasks_failed, 2);
  EXPECT_EQ(s.tool_calls_total, 4);
  EXPECT_EQ(s.tool_calls_success, 3);
  EXPECT_EQ(s.tool_calls_failed, 1);
  EXPECT_EQ(s.grounding_rejects, 1);
  EXPECT_EQ(s.param_rejects, 0);
  EXPECT_EQ(s.total_tokens, 1540);
  EXPECT_EQ(s.total_latency_ns, 31 * kSecond);
  EXPECT_EQ(s.avg_latency_ns, 10'333'333'333);
  EXPECT_EQ(s.tool_latencies, (std::map<std::string, std::vector<int64_t>>{{"search", {7, 3}}}));
  EXPECT_EQ(m.ToolP50("search"), 3);
  EXPECT_EQ(m.ToolP50("none"), 0);
  EXPECT_EQ(json::Marshal(s).value(),
            "{\"tasks_total\":3,\"tasks_succeeded\":1,\"tasks_failed\":2,\"tool_calls_total\":4,"
            "\"tool_calls_success\":3,\"tool_calls_failed\":1,\"grounding_rejects\":1,"
            "\"param_rejects\":0,\"total_tokens\":1540,\"total_latency_ms\":31000000000,"
            "\"avg_latency_ms\":10333333333}");
}

// max plus 1 wraps to min for both sums; with two tasks the average is min / 2.
TEST(RuntimeMetricsTest, SumsWrapInsteadOfOverflowing) {
  RuntimeMetrics m;
  TaskResult r;
  r.total_tokens = std::numeric_limits<int64_t>::max();
  r.total_time_ns = std::numeric_limits<int64_t>::max();
  m.RecordTask(r);
  r.total_tokens = 1;
  r.total_time_ns = 1;
  m.RecordTask(r);
  MetricsSnapshot s = m.Snapshot();
  EXPECT_EQ(s.total_tokens, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s.avg_latency_ns, std::numeric_limits<int64_t>::min() / 2);
}

// Four threads of 500 runs each must give 2000 tasks, tokens and samples, so no update is lost.
TEST(RuntimeMetricsTest, ConcurrentRecordsAreAllCounted) {
  RuntimeMetrics m;
  TaskResult r;
  r.success = true;
  r.total_tokens = 1;
  r.steps = {Step("tool_call", "t", 1)};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 500; ++j) m.RecordTask(r);
    });
  }
  for (std::thread& t : threads) t.join();
  MetricsSnapshot s = m.Snapshot();
  EXPECT_EQ(s.tasks_total, 2000);
  EXPECT_EQ(s.total_tokens, 2000);
  EXPECT_EQ(s.tool_latencies["t"].size(), 2000u);
}

}  // namespace
}  // namespace qor::runtime
