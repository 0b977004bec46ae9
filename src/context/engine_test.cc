/*
 * Tests the planner against a real registry, tracer and ranker driven by a fake clock, so token
 * counts, scores and event times are exact. The cases check plan fields and the trace events each
 * step leaves. They cover the first plan, ending on success or at max_retries, each recovery
 * strategy, tight budgets, the ranking summary, trace ids, error names, cost averaging and
 * concurrent use.
 */
#include "context/engine.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testing/fake_clock.h"

namespace qor::context {
namespace {

std::vector<TraceEventType> Types(const Trace& t) {
  std::vector<TraceEventType> out;
  for (const auto& e : t.events) out.push_back(e.type);
  return out;
}

// Members are built in declaration order, so the clock, registry, tracer and ranker exist before
// engine_ takes references to them. Subclasses pass their own budget or engine config.
class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(TokenBudget budget = DefaultBudget(),
                      EngineConfig config = DefaultEngineConfig())
      : registry_(budget, clock_), engine_(registry_, tracer_, ranker_, config) {}

  void AddTool(const std::string& id, const std::string& description,
               std::string schema = R"({"params": ["query"]})") {
    registry_.RegisterTool(id, id, description, schema);
  }
  Trace TraceOf(const ContextPlan& p) { return *tracer_.GetTrace(p.trace_id); }

  testing::FakeClock clock_;
  Manager registry_;
  Tracer tracer_{clock_};
  ToolRanker ranker_{std::make_shared<ContextMemory>(), clock_};
  Engine engine_;
};

TEST_F(EngineTest, FirstPlanLoadsTheMatchingTool) {
  AddTool("web_search", "Search the web for pages.");
  ContextPlan plan = engine_.PrepareContext("task1", "find popular web pages");
  // A fresh tracer's first id is "trace-1-task1", and tokens_used matches the 6 tokens named in
  // the last event.
  EXPECT_EQ(plan, (ContextPlan{"task1",
                               "find popular web pages",
                               1,
                               {"web_search"},
                               {},
                               registry_.GetBlock("web_search")->token_count,
                               "minimal",
                               "trace-1-task1"}));
  EXPECT_TRUE(registry_.IsActive("web_search"));
  Trace trace = TraceOf(plan);
  EXPECT_EQ(trace.task_id, "task1");
  EXPECT_EQ(trace.query, "find popular web pages");
  ASSERT_EQ(trace.events.size(), 3u);
  EXPECT_EQ(trace.events[0].message, "Ranked 1 candidate tools");
  EXPECT_EQ(trace.events[0].data,
            "web_search(0.55 [r=0.90 s=0.65 c=0.00 p=medium cost_impact=-0.030])");
  EXPECT_EQ(trace.events[1].message, "Loaded tool \"web_search\" (compressed, score=0.55)");
  EXPECT_EQ(trace.events[2].message, "Initial context: 1 tools, 6 tokens, strategy=minimal");
  EXPECT_EQ(Types(trace),
            (std::vector<TraceEventType>{TraceEventType::kToolsRanked, TraceEventType::kToolLoaded,
                                         TraceEventType::kInitialPlan}));
  // Record stamps each event with the clock's current time.
  EXPECT_EQ(trace.events[2].time, clock_.NowUnixNanos());
}

TEST_F(EngineTest, FirstPlanWithoutCandidatesIsEmpty) {
  AddTool("web_search", "Search the web for pages.");
  // No word of the query occurs in the description, so the ranking is empty and no loaded event is
  // recorded.
  ContextPlan plan = engine_.PrepareContext("t", "bake bread");
  EXPECT_TRUE(plan.tools_loaded.empty());
  EXPECT_EQ(plan.tokens_used, 0);
  Trace trace = TraceOf(plan);
  ASSERT_EQ(trace.events.size(), 2u);
  EXPECT_EQ(trace.events[0].message, "Ranked 0 candidate tools");
  EXPECT_EQ(trace.events[0].data, "no candidates");
  EXPECT_EQ(trace.events[1].message, "Initial context: 0 tools, 0 tokens, strategy=minimal");
}

TEST_F(EngineTest, SuccessEndsTheChainAndFeedsTheRanker) {
  AddTool("web_search", "Search the web for pages.");
  ContextPlan plan = engine_.PrepareContext("t", "web pages");

  // A success that names no tool changes no statistics and records no pattern.
  AttemptOutcome no_tool{true, "", {}, ErrorType::kNone, "", 10, 5};
  EXPECT_FALSE(engine_.AdaptContext(plan, no_tool).has_value());
  EXPECT_FALSE(ranker_.Stats("web_search").has_value());
  EXPECT_FALSE(ranker_.Pattern("pages web").has_value());

  // A successful outcome may still list failed tools: both "broken" entries count, web_search is
  // credited the 7 ms latency, and the pattern key for "web pages" is "pages web".
  AttemptOutcome used{true, "web_search", {"broken", "broken"}, ErrorType::kToolFailed, "boom",
                      10,   7'000'000};
  EXPECT_FALSE(engine_.AdaptContext(plan, used).has_value());
  EXPECT_EQ(ranker_.Stats("web_search")->avg_latency_ns, 7'000'000);
  EXPECT_EQ(ranker_.Stats("broken")->failures, 2);
  EXPECT_EQ(ranker_.Pattern("pages web")->successful_tools.at("web_search"), 1);

  Trace trace = TraceOf(plan);
  const auto& ev = trace.events;
  // PrepareContext leaves three events, and each AdaptContext call adds two.
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[3].message, "Attempt 1: success=true, error=none");
  EXPECT_EQ(ev[4].message, "Task completed successfully in 1 attempt(s)");
  EXPECT_EQ(ev[5].message, "Attempt 1: success=true, error=tool_failed");
  EXPECT_EQ(ev[5].data, "boom");
  EXPECT_EQ(ev[6].type, TraceEventType::kTaskCompleted);
}

TEST_F(EngineTest, RetriesEndAtMaxRetries) {
  AddTool("web_search", "Search the web for pages.");
  ContextPlan plan = engine_.PrepareContext("t", "web pages");
  AttemptOutcome failed{false, "", {}, ErrorType::kToolNotFound, "no such tool", 0, 0};
  // With max_retries 3, attempt 2 still gets a plan numbered 3, and that plan's failure ends the
  // chain.
  plan.attempt = 2;
  auto next = engine_.AdaptContext(plan, failed);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->attempt, 3);
  EXPECT_EQ(next->trace_id, plan.trace_id);
  EXPECT_FALSE(engine_.AdaptContext(*next, failed).has_value());
  Trace trace = TraceOf(plan);
  EXPECT_EQ(trace.events.back().message, "Max retries (3) reached, giving up");
  EXPECT_EQ(trace.events.back().type, TraceEventType::kRetriesExhausted);
}

class SmallEngineTest : public EngineTest {
 protected:
  SmallEngineTest() : EngineTest(DefaultBudget(), EngineConfig{1, 2, 3, true, true}) {}
};

TEST_F(SmallEngineTest, ExpandLoadsTheNextRankedTools) {
  for (const char* id : {"t1", "t2", "t3", "t4"}) AddTool(id, "alpha tool");
  for (ErrorType e : {ErrorType::kToolNotFound, ErrorType::kNone, ErrorType::kContextOverflow,
                      static_cast<ErrorType>(-7)}) {
    SCOPED_TRACE(static_cast<int64_t>(e));
    // Each round starts with nothing active, so the first plan again holds only t1 of the equally
    // scored tools.
    for (const std::string& id : registry_.ActiveBlocks()) registry_.Evict(id);
    ContextPlan plan = engine_.PrepareContext("t", "alpha");
    ASSERT_EQ(plan.tools_loaded, (std::vector<std::string>{"t1"}));
    auto next = engine_.AdaptContext(plan, AttemptOutcome{false, "", {}, e, "", 0, 0});
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->strategy, "expanded");
    EXPECT_EQ(next->tools_loaded, (std::vector<std::string>{"t1", "t2", "t3"}));
    EXPECT_EQ(next->tokens_used, registry_.TokenUsage().at("tools"));
    EXPECT_EQ(TraceOf(plan).events.back().message,
              "Adapted: strategy=expanded, tools=3, tokens=" + std::to_string(next->tokens_used));
  }
}

TEST_F(SmallEngineTest, SwapReplacesFailedTools) {
  for (const char* id : {"t1", "t2", "t3"}) AddTool(id, "alpha tool");
  ContextPlan plan = engine_.PrepareContext("t", "alpha");
  const auto usage = registry_.TokenUsage();

  // An empty failed list leaves the registry and its usage unchanged.
  auto same = engine_.AdaptContext(plan, {false, "", {}, ErrorType::kToolFailed, "", 0, 0});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->strategy, "swapped");
  EXPECT_EQ(same->tools_loaded, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(registry_.TokenUsage(), usage);

  // t1 is evicted and one replacement, t2, is loaded.
  auto next = engine_.AdaptContext(plan, {false, "", {"t1"}, ErrorType::kToolFailed, "", 0, 0});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->tools_loaded, (std::vector<std::string>{"t2"}));
  EXPECT_EQ(ranker_.Stats("t1")->last_error_type, ErrorType::kToolFailed);
}

TEST_F(SmallEngineTest, BroadenLoadsToolsOfOtherFamilies) {
  for (const char* id : {"web-search", "web-fetch", "db-query", "files", "files-list", "zip"}) {
    AddTool(id, "alpha tool");
  }
  ContextPlan plan;
  plan.task_id = "t";
  plan.query = "alpha";
  plan.attempt = 1;
  // The plan is built by hand, so these two were never loaded; only their families matter.
  plan.tools_loaded = {"web-search", "files"};
  auto next = engine_.AdaptContext(plan, {false, "", {}, ErrorType::kNoRelevantTool, "", 0, 0});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->strategy, "broadened");
  EXPECT_EQ(next->tools_loaded, (std::vector<std::string>{"db-query", "zip"}));
}

TEST_F(SmallEngineTest, BroadenCountsAnAlreadyLoadedToolAsAdded) {
  for (const char* id : {"web-search", "db-query", "files", "zip"}) AddTool(id, "alpha tool");
  ASSERT_TRUE(registry_.Load("db-query").has_value());
  const int64_t uses = registry_.GetBlock("db-query")->use_count;
  ContextPlan plan;
  plan.task_id = "t";
  plan.query = "alpha";
  plan.attempt = 1;
  plan.tools_loaded = {"web-search"};
  // Visited in id order with two to add: "db-query" loads as a cache hit and
  // counts, "files" is the second, and "zip" is never reached.
  auto next = engine_.AdaptContext(plan, {false, "", {}, ErrorType::kNoRelevantTool, "", 0, 0});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->strategy, "broadened");
  // The use count rises by one, showing that Load ran on the already active block.
  EXPECT_EQ(registry_.GetBlock("db-query")->use_count, uses + 1);
  EXPECT_TRUE(registry_.IsActive("files"));
  EXPECT_FALSE(registry_.IsActive("zip"));
  EXPECT_EQ(next->tools_loaded, (std::vector<std::string>{"db-query", "files"}));
}

class TightEngineTest : public EngineTest {
 protected:
  TightEngineTest()
      : EngineTest(TokenBudget{1000, 100, 100, 100, 100, 100, 0},
                   EngineConfig{2, 3, 3, true, true}) {}
};

TEST_F(TightEngineTest, FullSchemaUpgradeChargesFullCountsAndRestoresCompressedForms) {
  // The pads give full costs of 75 and 50 tokens, which do not fit together in full under this
  // budget.
  AddTool("a-tool", "alpha one.", R"({"params": ["q"], "pad": ")" + std::string(272, 'x') + "\"}");
  AddTool("b-tool", "alpha two.", R"({"params": ["q"], "pad": ")" + std::string(172, 'x') + "\"}");
  auto a = registry_.GetBlock("a-tool");
  auto b = registry_.GetBlock("b-tool");
  ASSERT_EQ(a->token_count, 75);
  ASSERT_EQ(b->token_count, 50);
  ContextPlan plan = engine_.PrepareContext("t", "alpha");
  ASSERT_EQ(plan.tools_loaded, (std::vector<std::string>{"a-tool", "b-tool"}));
  EXPECT_EQ(plan.tokens_used, 75 + b->compressed_tokens);  // b fell back to compressed

  auto next = engine_.AdaptContext(plan, {false, "", {}, ErrorType::kToolMisuse, "", 0, 0});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->strategy, "full_schema");
  // Both loaded in full; making room for b evicted a.
  EXPECT_EQ(next->tools_full, (std::vector<std::string>{"a-tool", "b-tool"}));
  EXPECT_EQ(next->tools_loaded, (std::vector<std::string>{"b-tool"}));
  EXPECT_EQ(next->tokens_used, 50);
  // The compressed forms survive the upgrade: a's count still matches its text, and b's text is
  // not empty.
  EXPECT_EQ(a->compressed_tokens, EstimateTokens(a->compressed));
  EXPECT_FALSE(b->compressed.empty());
  auto events = TraceOf(plan).events;
  EXPECT_EQ(events[events.size() - 2].message, "Upgraded 2 tools from compressed → full schema");
}

TEST_F(TightEngineTest, FirstPlanLeavesOffAToolThatDoesNotFit) {
  // "a-big" ranks first (same score, lower id) but exceeds the tool budget and
  // has no compressed form.
  auto big = std::make_shared<ContextBlock>();
  big->id = "a-big";
  big->type = BlockType::kTool;
  big->content = std::string(800, 'x');
  big->token_count = EstimateTokens(big->content);
  big->priority = 0.5;
  big->tags = {"alpha"};
  registry_.Register(big);
  // The copy keeps a-big's type, priority and tags, so the two score alike; only its two-byte
  // content differs, costing 1 token.
  auto small = std::make_shared<ContextBlock>(*big);
  small->id = "b-small";
  small->content = "{}";
  small->token_count = EstimateTokens(small->content);
  registry_.Register(small);
  ContextPlan plan = engine_.PrepareContext("t", "alpha");
  EXPECT_EQ(plan.tools_loaded, (std::vector<std::string>{"b-small"}));
  EXPECT_EQ(plan.tokens_used, 1);
  EXPECT_FALSE(registry_.IsActive("a-big"));
  Trace trace = TraceOf(plan);
  ASSERT_EQ(trace.events.size(), 3u);
  EXPECT_EQ(trace.events[0].message, "Ranked 2 candidate tools");
  EXPECT_EQ(trace.events[1].message, "Loaded tool \"b-small\" (compressed, score=0.60)");
  EXPECT_EQ(trace.events[2].message, "Initial context: 1 tools, 1 tokens, strategy=minimal");
}

TEST(FormatRankedToolsTest, SummarisesTheFirstFive) {
  std::vector<RankedTool> ranking(7);
  for (size_t i = 0; i < ranking.size(); ++i) {
    ranking[i].id = "t" + std::to_string(i);
    ranking[i].predicted = "low";
  }
  // The expected text shows 0.555 printed as 0.56, a confidence of 0.375 as 0.38, and db's dollar
  // cost printed with its impact.
  ranking[0] = {"web", 0.555, 0.9, 0.65, 0, 0.3, 0, 0, 0, "medium", 0};
  ranking[1] = {"db", 0.4, 0.5, 0.7, 0.1, 0.2, 0.002, 0.375, 0.05, "high", 12};
  // A penalty of exactly 0.001 is not above the threshold, so t2 gets no cost text.
  ranking[2].cost_penalty = 0.001;
  EXPECT_EQ(FormatRankedTools(ranking, 0.1),
            "web(0.56 [r=0.90 s=0.65 c=0.00 p=medium cost_impact=-0.030]), "
            "db(0.40 [r=0.50 s=0.70 c=0.38 p=high calls=12 mem=+0.05 cost=$0.002000 "
            "impact=-0.020]), "
            "t2(0.00 [r=0.00 s=0.00 c=0.00 p=low]), t3(0.00 [r=0.00 s=0.00 c=0.00 p=low]), "
            "t4(0.00 [r=0.00 s=0.00 c=0.00 p=low]) +2 more");
  EXPECT_EQ(FormatRankedTools({}, 0.1), "no candidates");
}

TEST(TracerTest, IdsCountUpAndUnknownTracesAreIgnored) {
  testing::FakeClock clock;
  Tracer tracer(clock);
  // Ids join a counter shared by all traces with the task id as given, hyphens included.
  EXPECT_EQ(tracer.StartTrace("a", "q1"), "trace-1-a");
  EXPECT_EQ(tracer.StartTrace("b-c", "q2"), "trace-2-b-c");
  // Recording under an unknown id neither fails nor creates a trace.
  tracer.Record("trace-9-x", TraceEvent{});
  EXPECT_FALSE(tracer.GetTrace("trace-9-x").has_value());
  clock.Advance(42);
  // The event is given time 7 but is stored with the clock's time, and start_time lies 42 before
  // that.
  tracer.Record("trace-1-a", TraceEvent{7, TraceEventType::kToolEvicted, "m", "d"});
  Trace t = *tracer.GetTrace("trace-1-a");
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0],
            (TraceEvent{clock.NowUnixNanos(), TraceEventType::kToolEvicted, "m", "d"}));
  EXPECT_EQ(t.start_time, clock.NowUnixNanos() - 42);
}

TEST(ErrorTypeTest, Names) {
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "none"},        {1, "tool_not_found"},   {2, "tool_misuse"},
      {3, "tool_failed"}, {4, "no_relevant_tool"}, {5, "context_overflow"},
      {6, "unknown"},     {-1, "unknown"}};
  for (const auto& [v, name] : cases) EXPECT_EQ(ErrorTypeName(static_cast<ErrorType>(v)), name);
}

TEST_F(EngineTest, RecordToolCostFeedsTheRanker) {
  engine_.RecordToolCost("web_search", 0.003);
  engine_.RecordToolCost("web_search", 0.01);
  // Reports of 0.003 then 0.01 give 0.0051, not the plain mean 0.0065, compared as an exact
  // double.
  EXPECT_EQ(ranker_.Stats("web_search")->avg_cost, 0.0050999999999999995);
  EXPECT_EQ(&engine_.manager(), &registry_);
}

// Several tasks planned at once while another thread renders and feeds costs:
// no lock-order inversion, and every trace gets its own counter value.
TEST_F(EngineTest, ConcurrentPlanningKeepsTracesApart) {
  for (int i = 0; i < 6; ++i) AddTool("tool" + std::to_string(i), "alpha tool");
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        ContextPlan p = engine_.PrepareContext("task" + std::to_string(t), "alpha");
        auto next = engine_.AdaptContext(
            p, {false, "", {"tool" + std::to_string(k % 6)}, ErrorType::kToolFailed, "", 0, 0});
        // The first AdaptContext fails at attempt 1, so a plan always comes back and the second
        // call credits tool1: 4 × 50 = 200 successes.
        if (next)
          (void)engine_.AdaptContext(*next, {true, "tool1", {}, ErrorType::kNone, "", 0, 9});
        // Only each thread's last trace id is kept, and the task number in the id keeps the four
        // apart.
        ids[static_cast<size_t>(t)] = p.trace_id;
      }
    });
  }
  // Renders and reports costs without the engine lock while the planners run.
  threads.emplace_back([&] {
    for (int k = 0; k < 200; ++k) {
      (void)engine_.manager().Render();
      engine_.RecordToolCost("tool2", 0.001);
    }
  });
  for (auto& th : threads) th.join();
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), 4u);
  EXPECT_EQ(ranker_.Stats("tool1")->successes, 200);
  // 200 traces bring the shared counter to 200; which task gets that id depends on scheduling.
  EXPECT_TRUE(tracer_.GetTrace("trace-200-task0").has_value() ||
              tracer_.GetTrace("trace-200-task1").has_value() ||
              tracer_.GetTrace("trace-200-task2").has_value() ||
              tracer_.GetTrace("trace-200-task3").has_value());
}

}  // namespace
}  // namespace qor::context
