/*
 * Tests the Router from router.h with scripted fake executors. The tests cover routing by strategy
 * and step type, the single fallback under "cost_optimized", promotion driven by per-step-type
 * statistics on the fast tier, the latency average, copying and resetting the decision log, lock
 * release during model calls, concurrent use, and the JSON form of Decision. Each test builds a
 * fresh router, calls SetStep and then Execute, and reads the results back through Decisions() and
 * Stats(). Outcomes queued on each fake decide whether a call succeeds or fails.
 */
#include "router/router.h"

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace qor::router {
namespace {

// FakeExecutor::Fail raises this condition, and the tests expect the error message to read "model
// down: " followed by the detail given to Fail.
constexpr Condition kModelDown("model down");

// Answers from a queue of outcomes (a success with text "ok" once it is
// empty) and counts its calls.
class FakeExecutor final : public runtime::Executor {
 public:
  // The name becomes the text of every successful response, so a test can tell which executor
  // answered from the text alone, for example "fast-answer" or "strong-answer".
  explicit FakeExecutor(std::string name) : name_(std::move(name)) {}

  // Queues a success. The latency goes into the router's running average for the step type and
  // tier that made the call.
  void Succeed(int64_t latency_ns = 0) {
    runtime::ModelResponse r;
    r.text = name_;
    r.latency_ns = latency_ns;
    outcomes_.push_back(std::move(r));
  }
  // Queues an error. The router counts it as a failure and, under "cost_optimized" on the fast
  // tier, falls back to strong.
  void Fail(std::string_view detail) { outcomes_.push_back(Error(kModelDown, detail)); }

  // The call count and the prompts are recorded before the outcome is chosen, so a failed call is
  // counted and inspectable too.
  Result<runtime::ModelResponse> Execute(std::string_view system, std::string_view user) override {
    calls_++;
    last_system_ = std::string(system);
    last_user_ = std::string(user);
    // The hook runs while the router is inside Execute, which lets a test call back into the
    // router in the middle of a call.
    if (during_call_) during_call_();
    // When nothing is queued, the call succeeds with the executor's name as text and zero latency.
    if (outcomes_.empty()) {
      runtime::ModelResponse r;
      r.text = name_;
      return r;
    }
    Result<runtime::ModelResponse> out = std::move(outcomes_.front());
    outcomes_.pop_front();
    return out;
  }

  int calls_ = 0;
  std::string last_system_;
  std::string last_user_;
  std::function<void()> during_call_;

 private:
  std::string name_;
  std::deque<Result<runtime::ModelResponse>> outcomes_;
};

// The two tiers get distinct model names so that every decision shows which tier served it. Key,
// URL and max_tokens stay empty or zero because routing reads only the name.
Config CostOptimized() {
  Config c;
  c.strategy = "cost_optimized";
  c.fast_model = {"openai", "gpt-4o-mini", "", "", 0};
  c.strong_model = {"openai", "gpt-4o", "", "", 0};
  return c;
}

class RouterTest : public ::testing::Test {
 protected:
  FakeExecutor fast_{"fast-answer"};
  FakeExecutor strong_{"strong-answer"};
};

// Each case builds a new router, so both tiers start with no statistics. With no history, only
// "complete" and "retry" go strong. Unknown types, the wrongly cased "Tool_Call" and the empty
// type all go fast, with a generic reason that names the type and tier. Step-type matching is
// therefore case-sensitive.
TEST_F(RouterTest, CostOptimizedRoutesByStepTypeWithEmptyStatistics) {
  struct Case {
    std::string step_type;
    std::string tier;
    std::string model;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"tool_call", "fast", "gpt-4o-mini", "tool calls are simple, using fast model to save cost"},
      {"complete", "strong", "gpt-4o", "final reasoning/summary benefits from strong model"},
      {"retry", "strong", "gpt-4o", "retry/error recovery requires strong reasoning"},
      {"grounding", "fast", "gpt-4o-mini", "grounding checks are simple, using fast model"},
      {"Tool_Call", "fast", "gpt-4o-mini", "step_type=Tool_Call \xE2\x86\x92 tier=fast"},
      {"", "fast", "gpt-4o-mini", "step_type= \xE2\x86\x92 tier=fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step_type);
    auto router = Router::New(CostOptimized(), fast_, strong_);
    // The arbitrary step number 7 shows that the number passed to SetStep is copied into the
    // decision unchanged.
    router->SetStep(7, c.step_type);
    Result<runtime::ModelResponse> r = router->Execute("sys", "user");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, c.tier == "fast" ? "fast-answer" : "strong-answer");
    EXPECT_EQ(router->Decisions(),
              (std::vector<Decision>{{7, c.step_type, c.tier, c.model, c.reason, false, ""}}));
  }
  // These checks run after the loop, against the last case that went fast, and show that both
  // prompts reach the executor unaltered.
  EXPECT_EQ(fast_.last_system_, "sys");
  EXPECT_EQ(fast_.last_user_, "user");
}

TEST_F(RouterTest, FailedFastCallFallsBackOnceToStrong) {
  auto router = Router::New(CostOptimized(), fast_, strong_);
  fast_.Fail("fast broke");
  strong_.Succeed(5'000'000);
  router->SetStep(3, "tool_call");
  Result<runtime::ModelResponse> r = router->Execute("s", "u");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "strong-answer");
  EXPECT_EQ(fast_.calls_, 1);
  EXPECT_EQ(strong_.calls_, 1);
  EXPECT_EQ(strong_.last_user_, "u");
  // The fast decision is logged before the call. The fallback then adds a second entry with
  // fallback set and prior_model naming the model that failed.
  EXPECT_EQ(router->Decisions(),
            (std::vector<Decision>{
                {3, "tool_call", "fast", "gpt-4o-mini",
                 "tool calls are simple, using fast model to save cost", false, ""},
                {3, "tool_call", "strong", "gpt-4o",
                 "fallback: gpt-4o-mini failed, retrying with gpt-4o", true, "gpt-4o-mini"},
            }));
  // A failure adds to attempts and failures but leaves the average at 0. The strong tier's average
  // was zero, so it takes the first latency of 5'000'000 as it is.
  EXPECT_EQ(router->Stats(), (std::map<std::string, StepPerf>{
                                 {"tool_call:fast", {1, 0, 1, 0}},
                                 {"tool_call:strong", {1, 1, 0, 5'000'000}},
                             }));

  // The strong call's failure after a fallback is what the caller sees.
  fast_.Fail("fast broke again");
  // Both tiers fail this time. The caller gets the strong error, and there is no third attempt.
  strong_.Fail("strong broke too");
  Result<runtime::ModelResponse> failed = router->Execute("s", "u");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "model down: strong broke too");
  EXPECT_EQ(strong_.calls_, 2);
}

// A step type that goes strong from the start has nothing to fall back to, so its error is
// returned after one call.
TEST_F(RouterTest, FailedStrongCallIsReturnedWithoutRetry) {
  auto router = Router::New(CostOptimized(), fast_, strong_);
  strong_.Fail("overloaded");
  router->SetStep(1, "complete");
  Result<runtime::ModelResponse> r = router->Execute("s", "u");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kModelDown));
  EXPECT_EQ(r.error().message(), "model down: overloaded");
  EXPECT_EQ(fast_.calls_, 0);
  EXPECT_EQ(strong_.calls_, 1);
  EXPECT_EQ(router->Decisions().size(), 1u);
  EXPECT_EQ(router->Stats().at("complete:strong"), (StepPerf{1, 0, 1, 0}));
}

TEST_F(RouterTest, TwoFastFailuresPromoteTheStepTypeButOneDoesNot) {
  auto router = Router::New(CostOptimized(), fast_, strong_);
  fast_.Fail("a");
  fast_.Fail("b");
  // Step 1 tries fast, fails (0 of 1) and falls back. Step 2 still tries fast and fails (0 of 2).
  // Step 3 is promoted. That makes 2 fast calls and 3 strong calls, and 2 + 2 + 1 = 5 decisions.
  // One failure is not enough history to promote.
  for (int64_t step = 1; step <= 3; step++) {
    router->SetStep(step, "tool_call");
    ASSERT_TRUE(router->Execute("s", "u").has_value());
  }
  // Steps 1 and 2 tried fast (the second after one failure) and fell back.
  EXPECT_EQ(fast_.calls_, 2);
  EXPECT_EQ(strong_.calls_, 3);
  std::vector<Decision> log = router->Decisions();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[2].tier, "fast");
  EXPECT_EQ(log[2].step, 2);
  EXPECT_EQ(log[4], (Decision{3, "tool_call", "strong", "gpt-4o",
                              "promoted: fast model has 0% success rate for tool_call "
                              "(threshold: 60%)",
                              false, ""}));
  // Promotion is per step type: another type still goes fast.
  router->SetStep(4, "grounding");
  ASSERT_TRUE(router->Execute("s", "u").has_value());
  EXPECT_EQ(router->Decisions().back().tier, "fast");
}

TEST_F(RouterTest, SuccessRateEqualToThresholdDoesNotPromote) {
  auto router = Router::New(CostOptimized(), fast_, strong_);
  // Steps 1 to 3 succeed on fast. Steps 4 and 5 fail and fall back, because before each of them
  // the rate (3/3, then 3/4) was above 0.6.
  for (int i = 0; i < 3; i++) fast_.Succeed();
  fast_.Fail("x");
  fast_.Fail("y");
  for (int64_t step = 1; step <= 5; step++) {
    router->SetStep(step, "tool_call");
    ASSERT_TRUE(router->Execute("s", "u").has_value());
  }
  EXPECT_EQ(router->Stats().at("tool_call:fast"), (StepPerf{5, 3, 2, 0}));

  // 3 of 5 is exactly 0.6: still fast.
  fast_.Fail("z");
  router->SetStep(6, "tool_call");
  ASSERT_TRUE(router->Execute("s", "u").has_value());
  EXPECT_EQ(router->Decisions().back().tier, "strong");  // the fallback of step 6
  EXPECT_EQ(router->Decisions().back().fallback, true);
  EXPECT_EQ(fast_.calls_, 6);

  // 3 of 6 is below: promoted, the rate written without decimals.
  router->SetStep(7, "tool_call");
  ASSERT_TRUE(router->Execute("s", "u").has_value());
  EXPECT_EQ(fast_.calls_, 6);
  EXPECT_EQ(router->Decisions().back().reason,
            "promoted: fast model has 50% success rate for tool_call (threshold: 60%)");
}

// Under "single", even "complete" and "retry" go to the fast executor, and the decision names
// fast_model's name.
TEST_F(RouterTest, SingleAndQualityFirstStrategies) {
  Config single = CostOptimized();
  single.strategy = "single";
  auto router = Router::New(single, fast_, strong_);
  for (const char* type : {"complete", "retry"}) {
    router->SetStep(1, type);
    ASSERT_TRUE(router->Execute("s", "u").has_value());
  }
  EXPECT_EQ(fast_.calls_, 2);
  EXPECT_EQ(strong_.calls_, 0);
  EXPECT_EQ(router->Decisions()[1],
            (Decision{1, "retry", "fast", "gpt-4o-mini", "strategy=single, using configured model",
                      false, ""}));

  // NewSingle leaves the model specs empty, so model_used falls back to the tier name "fast". A
  // failure is returned without any second call.
  FakeExecutor only("only");
  only.Fail("down");
  auto single_router = Router::NewSingle(only);
  EXPECT_EQ(single_router->Strategy(), "single");
  single_router->SetStep(2, "tool_call");
  Result<runtime::ModelResponse> failed = single_router->Execute("s", "u");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(only.calls_, 1);  // no fallback under "single"
  EXPECT_EQ(single_router->Decisions(),
            (std::vector<Decision>{{2, "tool_call", "fast", "fast",
                                    "strategy=single, using configured model", false, ""}}));

  // Under "quality_first", even a "tool_call" step goes to the strong executor.
  Config quality = CostOptimized();
  quality.strategy = "quality_first";
  auto quality_router = Router::New(quality, fast_, strong_);
  quality_router->SetStep(5, "tool_call");
  ASSERT_TRUE(quality_router->Execute("s", "u").has_value());
  EXPECT_EQ(strong_.calls_, 1);
  EXPECT_EQ(
      quality_router->Decisions(),
      (std::vector<Decision>{{5, "tool_call", "strong", "gpt-4o",
                              "strategy=quality_first, always using strong model", false, ""}}));
}

// The strategy name is compared exactly, so this differently cased name is handled as "single".
// With no SetStep, the decision carries step 0 and an empty step type.
TEST_F(RouterTest, UnknownStrategyUsesTheFastExecutor) {
  Config config = CostOptimized();
  config.strategy = "Cost_Optimized";
  auto router = Router::New(config, fast_, strong_);
  Result<runtime::ModelResponse> r = router->Execute("s", "u");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "fast-answer");
  EXPECT_EQ(router->Decisions(),
            (std::vector<Decision>{{0, "", "fast", "gpt-4o-mini",
                                    "strategy=single, using configured model", false, ""}}));
}

// Each new latency is folded in as 0.7 old + 0.3 new, for example 0.7*500ms + 0.3*1000ms = 650ms.
// An average of zero is replaced by the next latency outright. Two INT64_MAX samples are expected
// to leave the average at INT64_MAX.
TEST_F(RouterTest, LatencyIsARunningAverageTruncatedToNanoseconds) {
  struct Case {
    std::vector<int64_t> latencies_ns;
    int64_t average_ns;
  };
  const std::vector<Case> cases = {
      {{500'000'000}, 500'000'000},
      {{500'000'000, 1'000'000'000}, 650'000'000},
      // 0.7 * 11e6 + 0.3 * 3e6 with two roundings; a fused multiply-add gives 8599999.
      {{11'000'000, 3'000'000}, 8'600'000},
      // While the average is zero the next latency is taken as it is.
      {{0, 7}, 7},
      {{INT64_MAX, INT64_MAX}, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.latencies_ns));
    FakeExecutor exec("e");
    auto router = Router::NewSingle(exec);
    router->SetStep(1, "tool_call");
    for (int64_t ns : c.latencies_ns) {
      exec.Succeed(ns);
      ASSERT_TRUE(router->Execute("s", "u").has_value());
    }
    EXPECT_EQ(router->Stats().at("tool_call:fast").avg_latency_ns, c.average_ns);
  }

  // A failure counts but leaves the average alone.
  FakeExecutor exec("e");
  exec.Succeed(40);
  exec.Fail("x");
  auto router = Router::NewSingle(exec);
  router->SetStep(1, "retry");
  (void)router->Execute("s", "u");
  (void)router->Execute("s", "u");
  EXPECT_EQ(router->Stats().at("retry:fast"), (StepPerf{2, 1, 1, 40}));
}

TEST_F(RouterTest, DecisionsAreACopyAndEmptyBeforeTheFirstCall) {
  auto router = Router::New(CostOptimized(), fast_, strong_);
  EXPECT_TRUE(router->Decisions().empty());
  router->SetStep(1, "tool_call");
  ASSERT_TRUE(router->Execute("s", "u").has_value());
  // Changing or clearing the returned vector must leave the router's log untouched. ResetDecisions
  // empties the log but keeps the statistics.
  std::vector<Decision> copy = router->Decisions();
  copy[0].reason = "changed";
  copy.clear();
  ASSERT_EQ(router->Decisions().size(), 1u);
  EXPECT_EQ(router->Decisions()[0].reason, "tool calls are simple, using fast model to save cost");
  router->ResetDecisions();
  EXPECT_TRUE(router->Decisions().empty());
  EXPECT_EQ(router->Stats().at("tool_call:fast").attempts, 1);
}

TEST_F(RouterTest, LockIsFreeDuringTheModelCall) {
  auto router = Router::New(CostOptimized(), fast_, strong_);
  // With the lock held these calls would deadlock; they also show the
  // decision is logged before the call and the step may change meanwhile.
  size_t seen = 0;
  // The hook calls Decisions, SetStep and Stats from inside the fast call. These would block if
  // mu_ were held across the call. Seeing one decision here shows the choice was logged before the
  // call.
  fast_.during_call_ = [&] {
    seen = router->Decisions().size();
    router->SetStep(9, "retry");
    (void)router->Stats();
  };
  fast_.Fail("x");
  router->SetStep(1, "tool_call");
  ASSERT_TRUE(router->Execute("s", "u").has_value());
  EXPECT_EQ(seen, 1u);
  // The fallback belongs to the step read at the start of the call.
  EXPECT_EQ(router->Decisions()[1].step, 1);
  EXPECT_EQ(router->Decisions()[1].step_type, "tool_call");
}

TEST(RouterThreadsTest, ConcurrentCallsEachLogOneDecisionAndCount) {
  // A thread-safe executor that always succeeds.
  class Echo final : public runtime::Executor {
   public:
    Result<runtime::ModelResponse> Execute(std::string_view, std::string_view) override {
      runtime::ModelResponse r;
      r.latency_ns = 1;
      return r;
    }
  } echo;
  // Echo serves both tiers and never fails, so no call falls back and every call logs exactly one
  // decision. Even threads use "tool_call" (fast) and odd threads use "complete" (strong).
  auto router = Router::New(CostOptimized(), echo, echo);
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&router, t] {
      for (int i = 0; i < kCalls; i++) {
        router->SetStep(i, t % 2 == 0 ? "tool_call" : "complete");
        (void)router->Execute("s", "u");
        (void)router->Decisions();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // 4 threads × 200 calls gives 800 decisions and 800 attempts summed over all statistics keys.
  // This holds however the threads' SetStep and Execute calls interleave.
  EXPECT_EQ(router->Decisions().size(), size_t{kThreads * kCalls});
  int64_t attempts = 0;
  for (const auto& [key, perf] : router->Stats()) attempts += perf.attempts;
  EXPECT_EQ(attempts, kThreads * kCalls);
}

TEST(DecisionJsonTest, WritesFieldsInOrderAndOmitsEmptyPriorModel) {
  struct Case {
    Decision decision;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{0, "", "", "", "", false, ""},
       R"({"step":0,"step_type":"","tier":"","model_used":"","reason":"","fallback":false})"},
      {{2, "tool_call", "strong", "gpt-4o", "fallback: a<b failed", true, "gpt-4o-mini"},
       R"({"step":2,"step_type":"tool_call","tier":"strong","model_used":"gpt-4o",)"
       R"("reason":"fallback: a\u003cb failed","fallback":true,"prior_model":"gpt-4o-mini"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<std::string> out = json::Marshal(c.decision);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.json);
  }
}

}  // namespace
}  // namespace qor::router
