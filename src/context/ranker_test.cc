/*
 * Checks the tool ranker with exact double comparisons, so expected scores are traced through the
 * same fused arithmetic the scorer uses. Table-driven cases each build a fresh clock, registry and
 * ranker, so no statistics or memory carry over between cases. The checks cover the match and
 * intent rules, history effects and the order of ties and NaN scores. They also cover the pattern
 * memory and its bonus, and persistence through a recording store that can be set to fail. A last
 * check confirms that concurrent Rank calls never create statistics.
 */
#include "context/ranker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "testing/fake_clock.h"

namespace qor::context {
namespace {

// A tool block with the given tags and a non-empty schema.
std::shared_ptr<ContextBlock> Tool(std::string id, std::vector<std::string> tags,
                                   std::string content = "{}") {
  // The token count comes from the content, so an empty content yields a zero-token block, which
  // the no-history cost rule treats as free.
  auto b = std::make_shared<ContextBlock>();
  b->id = std::move(id);
  b->type = BlockType::kTool;
  b->content = std::move(content);
  b->token_count = EstimateTokens(b->content);
  b->priority = 0.5;
  b->tags = std::move(tags);
  return b;
}

// Members initialise in declaration order, so clock_ and memory_ exist before registry_ and
// ranker_ take them.
class RankerTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  Manager registry_{DefaultBudget(), clock_};
  std::shared_ptr<ContextMemory> memory_ = std::make_shared<ContextMemory>();
  ToolRanker ranker_{memory_, clock_};
};

TEST_F(RankerTest, ScoresTheWebSearchExample) {
  registry_.RegisterTool("web_search", "web_search", "Search the web for pages.",
                         R"({"params": ["query"]})");
  auto ranked = ranker_.Rank("find popular web pages", registry_);
  ASSERT_EQ(ranked.size(), 1u);
  const RankedTool& t = ranked[0];
  EXPECT_EQ(t.id, "web_search");
  // 0.65 because relevance exceeds 0.15 without history; cost 0.3 because the schema has tokens
  // and no statistics exist.
  EXPECT_EQ(t.relevance_score, 0.9);
  EXPECT_EQ(t.success_score, 0.65);
  EXPECT_EQ(t.cost_penalty, 0.3);
  EXPECT_EQ(t.confidence_score, 0);
  EXPECT_EQ(t.memory_bonus, 0);
  // 0.5 × 0.9, then + 0.2 × 0.65 and − 0.1 × 0.3 each with one rounding.
  EXPECT_EQ(t.score, 0.55);
  // Not "high" since success 0.65 is under 0.7, and not "low" since 0.65 is at least 0.3 with no
  // calls.
  EXPECT_EQ(t.predicted, "medium");
  EXPECT_EQ(t.historical_calls, 0);
}

TEST_F(RankerTest, ScoreAddsEachWeightedTermWithOneRounding) {
  // Two exact matches of four words (relevance 0.5); two successes after three
  // failures (success 0.4, confidence 0.5) at 1 s (latency penalty 0.2); no
  // recorded cost (penalty 0.3). Fused: 0.315; rounding each product first
  // would give 0.31500000000000006.
  registry_.Register(Tool("t", {"web", "pages"}));
  // Failures come first so that the later successes reset consecutive_fails; the 2/5 rate is
  // therefore not halved, and 5 calls give confidence 5/10.
  for (int i = 0; i < 3; ++i) ranker_.RecordFailure("t", ErrorType::kToolFailed);
  for (int i = 0; i < 2; ++i) ranker_.RecordSuccess("t", 1'000'000'000);
  auto ranked = ranker_.Rank("web pages x y", registry_);
  ASSERT_EQ(ranked.size(), 1u);
  const RankedTool& t = ranked[0];
  EXPECT_EQ(t.relevance_score, 0.5);
  EXPECT_EQ(t.success_score, 0.4);
  EXPECT_EQ(t.latency_penalty, 0.2);
  EXPECT_EQ(t.cost_penalty, 0.3);
  EXPECT_EQ(t.confidence_score, 0.5);
  EXPECT_EQ(t.score, 0.315);
}

TEST_F(RankerTest, NoHistoryScoresFollowRelevanceAndTokenCount) {
  const std::vector<std::string> twenty = {"w01", "w02", "w03", "w04", "w05", "w06", "w07",
                                           "w08", "w09", "w10", "w11", "w12", "w13", "w14",
                                           "w15", "w16", "w17", "w18", "w19", "w20"};
  std::string query20;
  for (const std::string& w : twenty) query20 += w + " ";
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    std::string content;
    std::string query;
    double relevance, success, cost_penalty, score;
  };
  // Expected scores apply std::fma in Rank's order; the latency and confidence terms are 0 here
  // and leave the sum unchanged, so they are omitted. In the second case each tag shares its first
  // four bytes with exactly one query word, and the single letters are too short to match.
  const Case cases[] = {
      // 3 exact of 20 is exactly 0.15 (as a double), which does not exceed 0.15.
      {"relevance at 0.15",
       {"w01", "w02", "w03"},
       "{}",
       query20,
       3.0 / 20,
       0.5,
       0.3,
       std::fma(-0.1, 0.3, std::fma(0.2, 0.5, 0.5 * (3.0 / 20)))},
      // 0.4 × 3 partial of 8 rounds to just above 0.15.
      {"relevance above 0.15",
       {"abcdz", "bcdez", "cdefz"},
       "{}",
       "abcdy bcdey cdefy a b c d e",
       std::fma(0.4, 3.0 / 8, 0),
       0.65,
       0.3,
       std::fma(-0.1, 0.3, std::fma(0.2, 0.65, 0.5 * std::fma(0.4, 3.0 / 8, 0)))},
      // A block of zero tokens costs nothing.
      {"empty schema", {"web"}, "", "web", 1.0, 0.65, 0, std::fma(0.2, 0.65, 0.5)},
      {"non-empty schema",
       {"web"},
       "x",
       "web",
       1.0,
       0.65,
       0.3,
       std::fma(-0.1, 0.3, std::fma(0.2, 0.65, 0.5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    Manager registry(DefaultBudget(), clock);
    registry.Register(Tool("z", c.tags, c.content));
    ToolRanker ranker(std::make_shared<ContextMemory>(), clock);
    auto ranked = ranker.Rank(c.query, registry);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].relevance_score, c.relevance);
    EXPECT_EQ(ranked[0].success_score, c.success);
    EXPECT_EQ(ranked[0].cost_penalty, c.cost_penalty);
    EXPECT_EQ(ranked[0].score, c.score);
  }
}

TEST_F(RankerTest, IntentBonusNeedsTheIntentNameInTheBlock) {
  struct Case {
    std::string content;
    std::vector<std::string> tags;
    double relevance;
  };
  // Query "find web pages": tag "web" is 1 exact of 3 words, and "find" is a search keyword. The
  // bonus also needs "search" in the content or tags. The "compare" content earns nothing because
  // no compare keyword is in the query.
  const Case cases[] = {
      {"{}", {"web"}, 1.0 / 3},                  // "find" but no "search" anywhere
      {"Web SEARCH", {"web"}, 1.0 / 3 + 0.4},    // the name in the content
      {"{}", {"web", "search"}, 1.0 / 3 + 0.4},  // the name among the tags
      {"compare", {"web"}, 1.0 / 3},             // the other intent's name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing::FakeClock clock;
    Manager registry(DefaultBudget(), clock);
    registry.Register(Tool("z", c.tags, c.content));
    ToolRanker ranker(std::make_shared<ContextMemory>(), clock);
    auto ranked = ranker.Rank("find web pages", registry);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].relevance_score, c.relevance);
  }
}

TEST_F(RankerTest, RelevanceFromExactAndPartialMatches) {
  struct Case {
    std::vector<std::string> tags;
    std::string query;
    double want;  // negative: not ranked
  } cases[] = {
      {{"repos"}, "repos?", 0.4},  // first four bytes agree
      {{"abc"}, "abd", -1},        // 3-byte words never match partially
      {{"data"}, "datx", 0.4},     // differ only in the last byte
      {{"data"}, "dxta", -1},
      {{"abcdx"}, "abcdy abcdz ABCDW", 0.4},     // n=3, partial 3: exactly 0.4
      {{"web", "pages"}, "web pages x y", 0.5},  // two exact of four
      {{"web"}, "web web", 1.0},                 // duplicates stay
      {{"web"}, "", -1},                         // no query words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    testing::FakeClock clock;
    Manager registry(DefaultBudget(), clock);
    registry.Register(Tool("z", c.tags));
    ToolRanker ranker(std::make_shared<ContextMemory>(), clock);
    auto ranked = ranker.Rank(c.query, registry);
    if (c.want < 0) {
      EXPECT_TRUE(ranked.empty());
    } else {
      ASSERT_EQ(ranked.size(), 1u);
      EXPECT_EQ(ranked[0].relevance_score, c.want);
    }
  }
}

TEST_F(RankerTest, NameAndIntentBonusesNeedATagMatch) {
  registry_.Register(Tool("github_repos", {"repos"}, "Compare and SEARCH"));
  registry_.Register(Tool("search_everything", {"unrelated"}, "search"));
  registry_.Register(Tool("not_a_tool", {"repos"}));
  // Retyped after registration, so Rank skips it although its tag matches.
  registry_.GetBlock("not_a_tool")->type = BlockType::kMemory;
  // "search_everything" holds "search" in its id and content but matches no tag, so neither bonus
  // can rank it.
  auto ranked = ranker_.Rank("compare github repos search", registry_);
  ASSERT_EQ(ranked.size(), 1u);
  // 1/4 exact, 0.15 each for "github" and "repos" inside the id, and 0.4 only
  // once although both intents apply.
  EXPECT_EQ(ranked[0].relevance_score, ((0.25 + 0.15) + 0.15) + 0.4);
}

TEST_F(RankerTest, HistoryShapesSuccessLatencyCostAndConfidence) {
  registry_.Register(Tool("a", {"alpha"}));
  registry_.Register(Tool("b", {"alpha"}));
  // 2,999,999,999 ns truncates to 2999 whole ms. The six failures in a row trigger the halving,
  // and with more than 5 calls and success under 0.5 they give "low".
  for (int i = 0; i < 4; ++i) ranker_.RecordSuccess("a", 2'999'999'999);
  for (int i = 0; i < 6; ++i) ranker_.RecordFailure("a", ErrorType::kToolFailed);
  // RecordCost alone creates statistics for b with zero calls.
  ranker_.RecordCost("b", 0.005);
  auto ranked = ranker_.Rank("alpha", registry_);
  ASSERT_EQ(ranked.size(), 2u);
  // b sorts first: relevance 1 with success 0.65 and cost penalty 0.5 beats a's halved success and
  // its latency penalty.
  const RankedTool& b = ranked[0];
  const RankedTool& a = ranked[1];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.success_score, 0.2);  // 4/10 halved after 3+ consecutive failures
  EXPECT_EQ(a.historical_calls, 10);
  EXPECT_EQ(a.latency_penalty, 2999.0 / 5000);
  EXPECT_EQ(a.cost_penalty, 0.3);
  EXPECT_EQ(a.confidence_score, 10.0 / 15.0);
  EXPECT_EQ(a.predicted, "low");
  // Cost only: no calls, so the no-history success score and confidence 0.
  EXPECT_EQ(b.id, "b");
  EXPECT_EQ(b.success_score, 0.65);
  EXPECT_EQ(b.confidence_score, 0);
  EXPECT_EQ(b.actual_cost_usd, 0.005);
  EXPECT_EQ(b.cost_penalty, 0.5);
  EXPECT_EQ(b.historical_calls, 0);

  auto stats = ranker_.Stats("a");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->last_error_type, ErrorType::kToolFailed);
  EXPECT_EQ(stats->consecutive_fails, 6);
  // last_used is taken from the same clock the test reads.
  EXPECT_EQ(stats->last_used, clock_.NowUnixNanos());
}

TEST_F(RankerTest, RunningAveragesRoundOnce) {
  ranker_.RecordSuccess("t", 11'000'000);
  // Taken as is because the average is still 0.
  EXPECT_EQ(ranker_.Stats("t")->avg_latency_ns, 11'000'000);
  ranker_.RecordSuccess("t", 3'000'000);
  // 0.7 × 11,000,000 is rounded, then 0.3 × 3,000,000 is added with one more rounding. The sum
  // lands one step under 8,600,000, and truncation gives 8,599,999.
  EXPECT_EQ(ranker_.Stats("t")->avg_latency_ns, 8'599'999);

  ranker_.RecordCost("t", 0.003);
  EXPECT_EQ(ranker_.Stats("t")->avg_cost, 0.003);
  ranker_.RecordCost("t", 0.01);
  // 0.7 × 0.003 + 0.3 × 0.01 would be 0.0051 in decimals; the double result sits just below it.
  EXPECT_EQ(ranker_.Stats("t")->avg_cost, 0.0050999999999999995);
  EXPECT_EQ(ranker_.Stats("t")->total_calls, 2);  // costs count no call
}

TEST_F(RankerTest, EqualScoresByIdAndNaNLast) {
  registry_.Register(Tool("b", {"alpha"}));
  registry_.Register(Tool("a", {"alpha"}));
  // Same tag and same score, so the id decides.
  auto ranked = ranker_.Rank("alpha", registry_);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].id, "a");
  EXPECT_EQ(ranked[1].id, "b");

  // An infinite success weight times a success score of 0 gives NaN: those
  // tools come after every number, ordered by id among themselves.
  const double inf = std::numeric_limits<double>::infinity();
  // odd keeps its own statistics: only c and a fail through it, and their success rate of 0 times
  // the infinite weight gives NaN. b and d have no history, score +infinity and tie, so the id
  // orders them.
  ToolRanker odd(memory_, clock_, ScoreWeights{1, inf, 0, 0, 0});
  registry_.Register(Tool("c", {"alpha"}));
  registry_.Register(Tool("d", {"alpha"}));
  odd.RecordFailure("c", ErrorType::kToolFailed);
  odd.RecordFailure("a", ErrorType::kToolFailed);
  ranked = odd.Rank("alpha", registry_);
  std::vector<std::string> ids;
  for (const auto& t : ranked) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_TRUE(std::isnan(ranked[2].score));
  EXPECT_TRUE(std::isnan(ranked[3].score));
}

TEST_F(RankerTest, MemoryBonusFromRememberedPatterns) {
  registry_.Register(Tool("web_search", {"web", "pages"}));
  // "the" is a stop word, so the context is stored under "pages web".
  ranker_.RecordContext("the web pages", {"web_search"});
  const std::vector<std::string> words = {"find", "popular", "web", "pages"};
  // Overlap 2 of max(2, 4) words, one success: 0.4 * (0.5 * (1 / 3)).
  EXPECT_EQ(memory_->QueryBonus("web_search", words), 0.4 * (0.5 * (1.0 / 3.0)));
  // A tool never listed, and a query sharing no word with any pattern, both get 0.
  EXPECT_EQ(memory_->QueryBonus("other", words), 0);
  EXPECT_EQ(memory_->QueryBonus("web_search", {"nothing"}), 0);

  // Nine more queries with the tool listed twice add 18 to the single success, giving 19 and ten
  // queries in all. With full overlap the bonus is 0.4 × 19/21 ≈ 0.36, which Rank caps at 0.1.
  for (int i = 0; i < 9; ++i) ranker_.RecordContext("web pages", {"web_search", "web_search"});
  EXPECT_GT(memory_->QueryBonus("web_search", {"web", "pages"}), 0.1);
  auto ranked = ranker_.Rank("web pages", registry_);
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].memory_bonus, 0.1);

  auto entry = ranker_.Pattern("pages web");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->total_queries, 10);
  EXPECT_EQ(entry->successful_tools.at("web_search"), 19);
}

TEST(ExtractPatternTest, KeepsSortedContentWords) {
  struct Case {
    std::string query, want;
  } cases[] = {
      {"Find the TOP repos on GitHub", "find github repos top"},
      {"the a to of me is ab", ""},
      {"web web", "web web"},
      {"web, pages?", "pages? web,"},
      {"", ""},
  };
  // Punctuation stays part of a word, and sorting is by bytes, so "pages?" comes before "web,".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ExtractPattern(c.query), c.want);
  }
}

TEST_F(RankerTest, EmptyPatternIsAPatternLikeAnyOther) {
  // "to" and "or" are stop words and "be" is too short, so the pattern is the empty string.
  ranker_.RecordContext("to be or", {"t"});
  auto entry = ranker_.Pattern("");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->total_queries, 1);
}

TEST(PredictOutcomeTest, Classifies) {
  struct Case {
    double relevance, success, confidence;
    int64_t calls;
    std::string_view want;
  } cases[] = {
      {0.4, 0.7, 0.5, 10, "high"}, {0.39, 0.9, 0.8, 10, "medium"}, {0.9, 0.29, 0.8, 0, "low"},
      {0.9, 0.49, 0.8, 6, "low"},  {0.9, 0.49, 0.8, 5, "medium"},
  };
  // Thresholds met exactly give "high", and relevance 0.39 alone drops to "medium". Success 0.29
  // is "low" even without calls, while 0.49 is "low" only after more than 5 calls.
  for (const Case& c : cases) {
    RankedTool t;
    t.relevance_score = c.relevance;
    t.success_score = c.success;
    t.confidence_score = c.confidence;
    t.historical_calls = c.calls;
    EXPECT_EQ(PredictOutcome(t), c.want) << c.relevance << " " << c.success << " " << c.calls;
  }
}

TEST(ToolStatsTest, DerivedValues) {
  ToolStats s;
  // No calls: rate 0.5 and confidence 0.
  EXPECT_EQ(s.SuccessRate(), 0.5);
  EXPECT_EQ(s.Confidence(), 0);
  s.total_calls = 3;
  s.successes = 1;
  EXPECT_EQ(s.SuccessRate(), 1.0 / 3.0);
  // 3/(3+5); 100 calls would give 100/105, but the cap holds it at 0.8.
  EXPECT_EQ(s.Confidence(), 3.0 / 8.0);
  s.total_calls = 100;
  EXPECT_EQ(s.Confidence(), 0.8);
  EXPECT_EQ(Clamp(-0.1), 0);
  EXPECT_EQ(Clamp(1.5), 1);
  EXPECT_EQ(Clamp(0.25), 0.25);
}

// Keeps every record it is handed, even when `fail` makes the save return "disk full", so the
// records that were attempted can be inspected.
class RecordingStore final : public store::Store {
 public:
  Status Close() override { return OkStatus(); }
  Status Flush() override { return OkStatus(); }
  Result<std::vector<store::ToolStatsRecord>> LoadAll() override { return stats; }
  Result<std::vector<store::QueryPatternRecord>> LoadPatterns() override { return patterns; }
  Status Save(const store::ToolStatsRecord& r) override {
    stats.push_back(r);
    return fail ? Status(Error::Message("disk full")) : OkStatus();
  }
  Status SavePattern(const store::QueryPatternRecord& r) override {
    patterns.push_back(r);
    return fail ? Status(Error::Message("disk full")) : OkStatus();
  }
  bool fail = false;
  std::vector<store::ToolStatsRecord> stats;
  std::vector<store::QueryPatternRecord> patterns;
};

TEST(ToolRankerStoreTest, PersistsUpdatesAndReportsFailures) {
  testing::FakeClock clock;
  RecordingStore st;
  platform::StringOutput diag;
  ToolRanker ranker(std::make_shared<ContextMemory>(), clock, DefaultWeights(), &st, &diag);
  // 8,999,999 ns becomes the first average and is saved as 8 whole ms.
  ranker.RecordSuccess("web_search", 8'999'999);
  ranker.RecordFailure("web_search", ErrorType::kToolMisuse);
  // RecordCost saves nothing, so only the success and the failure reach the store.
  ranker.RecordCost("web_search", 1);  // not persisted
  ranker.RecordContext("web pages", {"web_search"});
  ASSERT_EQ(st.stats.size(), 2u);
  EXPECT_EQ(st.stats[1],
            (store::ToolStatsRecord{"web_search", 2, 1, 1, 1, 8, clock.NowUnixNanos(), 2}));
  ASSERT_EQ(st.patterns.size(), 1u);
  EXPECT_EQ(st.patterns[0],
            (store::QueryPatternRecord{"pages web", {{"web_search", 1}}, 1, clock.NowUnixNanos()}));
  EXPECT_EQ(diag.str(), "");

  st.fail = true;
  ranker.RecordFailure("web_search", ErrorType::kToolMisuse);
  // The pattern of `web "pages"` puts the quoted word first, since '"' precedes letters in byte
  // order, and Quote escapes its quotes in the message.
  ranker.RecordContext("web \"pages\"", {"web_search"});
  EXPECT_EQ(diag.str(),
            "[qor/store] persist tool web_search: disk full\n"
            "[qor/store] persist pattern \"\\\"pages\\\" web\": disk full\n");
  EXPECT_EQ(ranker.Stats("web_search")->failures, 2);  // the update is kept
}

// Ranking under the shared lock never creates statistics, even while other
// threads record outcomes.
TEST(ToolRankerConcurrencyTest, RankNeverCreatesStatistics) {
  testing::FakeClock clock;
  Manager registry(DefaultBudget(), clock);
  for (int i = 0; i < 8; ++i) registry.Register(Tool("tool" + std::to_string(i), {"alpha"}));
  ToolRanker ranker(std::make_shared<ContextMemory>(), clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Three readers rank while one writer records; "beta" matches no tag, and the readers see the
    // statistics tool0 gains meanwhile.
    threads.emplace_back([&] {
      for (int k = 0; k < 300; ++k) (void)ranker.Rank("alpha beta", registry);
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 300; ++k) {
      ranker.RecordSuccess("tool0", 1000);
      ranker.RecordContext("alpha beta", {"tool0"});
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ranker.Stats("tool0")->total_calls, 300);
  // Only tool0 was recorded, so statistics for any other tool could only have come from Rank.
  for (int i = 1; i < 8; ++i) EXPECT_FALSE(ranker.Stats("tool" + std::to_string(i)).has_value());
}

}  // namespace
}  // namespace qor::context
