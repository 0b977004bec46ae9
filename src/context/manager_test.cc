/*
 * Exercises the registry and its helpers with a fake clock: the name and token-estimate tables,
 * compressed descriptions and tags, then Load, LoadFullSchema, Evict, Render, hooks and stats
 * under small budgets. The Block and Budget helpers build fixtures whose token sums each test can
 * trace exactly. A final test drives the registry from four threads.
 */
#include "context/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fake_clock.h"

namespace qor::context {
namespace {

// Content is "full:<id>". The compressed form "short:<id>" is set only when compressed_tokens is
// positive, so the rendered text shows which form was picked.
std::shared_ptr<ContextBlock> Block(std::string id, BlockType type, int64_t tokens,
                                    int64_t compressed_tokens = 0, double priority = 0.5) {
  auto b = std::make_shared<ContextBlock>();
  b->id = std::move(id);
  b->type = type;
  b->content = "full:" + b->id;
  b->token_count = tokens;
  b->priority = priority;
  if (compressed_tokens > 0) {
    b->compressed = "short:" + b->id;
    b->compressed_tokens = compressed_tokens;
  }
  return b;
}

// Total 1000, system 100, conversation 100, working 100, reserved 0; tools and memory as given.
TokenBudget Budget(int64_t tools, int64_t memory = 100) {
  return TokenBudget{1000, 100, tools, memory, 100, 100, 0};
}

TEST(ManagerTest, NamesOfTypesAndTokenEstimate) {
  EXPECT_EQ(BlockTypeName(BlockType::kTool), "tool");
  EXPECT_EQ(BlockTypeName(BlockType::kSystem), "system");
  // 5 is just past the last named kind.
  EXPECT_EQ(BlockTypeName(static_cast<BlockType>(5)), "unknown");
  EXPECT_EQ(BlockTypeName(static_cast<BlockType>(-1)), "unknown");
  EXPECT_EQ(EstimateTokens(""), 0);
  EXPECT_EQ(EstimateTokens("a"), 1);
  EXPECT_EQ(EstimateTokens("abcd"), 1);
  EXPECT_EQ(EstimateTokens("abcde"), 2);
  EXPECT_EQ(DefaultBudget(), (TokenBudget{200000, 10000, 20000, 20000, 70000, 60000, 20000}));
}

TEST(ManagerTest, CompressesToolDescriptions) {
  const std::string a99(99, 'a'), a100(100, 'a'), a150(150, 'a');
  // The first "]" after the key closes the list, so the later "[1]" is ignored.
  const std::string params = R"({"type":"object","params": ["query", "limit"], "x": [1]})";
  struct Case {
    std::string description, schema, want;
  } cases[] = {
      {"Search the web. Returns pages.", params,
       R"(Tool: web_search — Search the web. Params: ["query", "limit"])"},
      {". Leading stop.", "", "Tool: web_search — . Leading stop."},
      {a99 + ". more", "", "Tool: web_search — " + a99 + "."},
      {a100 + ". more", "", "Tool: web_search — " + a100 + "..."},
      {a100, "", "Tool: web_search — " + a100},
      {a150, "", "Tool: web_search — " + a100 + "..."},
      // The cut counts bytes and may split a character.
      {a99 + "é tail", "", "Tool: web_search — " + a99 + "\xC3..."},
      // "]" before "[" after the quoted word: no parameter list.
      {"Plain.", R"({"params": "]" , "[x"})", "Tool: web_search — Plain."},
      {"Plain.", R"({"parameters": ["x"]})", "Tool: web_search — Plain."},
      {"Plain.", R"({"params": ["x")", "Tool: web_search — Plain."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(CompressToolSchemaWithParams("web_search", c.description, c.schema), c.want);
  }
}

TEST(ManagerTest, ExtractsTags) {
  struct Case {
    std::vector<std::string_view> texts;
    std::vector<std::string> want;  // byte order
  } cases[] = {
      {{"web_search", "Search the web for pages."}, {"pages", "search", "web", "web_search"}},
      {{"(Hello), WORLD!! it's", "hello; {again}?"}, {"again", "hello", "it's", "world"}},
      {{"These would NOT be kept: an of"}, {"kept"}},
      {{"\xE2\x84\xAA"
        "elvin \xC4\xB0stanbul"},
       {"istanbul", "kelvin"}},
      {{"...", "\"'", "ab"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts[0]);
    EXPECT_EQ(ExtractTags(c.texts), c.want);
  }
}

TEST(ManagerTest, RegisterToolBuildsAnInactiveToolBlock) {
  testing::FakeClock clock;
  Manager m(DefaultBudget(), clock);
  auto b = m.RegisterTool("web_search", "web_search", "Search the web for pages.",
                          R"({"params": ["q"]})");
  EXPECT_EQ(b->type, BlockType::kTool);
  EXPECT_EQ(b->content, R"({"params": ["q"]})");
  // The 17-byte schema estimates (17 + 3) / 4 = 5 tokens.
  EXPECT_EQ(b->token_count, 5);
  EXPECT_EQ(b->priority, 0.5);
  EXPECT_EQ(b->last_used, clock.NowUnixNanos());
  EXPECT_EQ(b->compressed, R"(Tool: web_search — Search the web for pages. Params: ["q"])");
  EXPECT_EQ(b->compressed_tokens, EstimateTokens(b->compressed));
  EXPECT_EQ(m.GetBlock("web_search"), b);  // shared, not copied
  EXPECT_FALSE(m.IsActive("web_search"));
  EXPECT_EQ(m.GetBlock("other"), nullptr);
}

TEST(ManagerTest, LoadChargesFullFormWhenItFitsAndRendersTheSmallerForm) {
  testing::FakeClock clock;
  Manager m(Budget(100), clock);
  // 40 of 100 fits, so the full count is charged, while Render still shows the smaller compressed
  // text and nothing counts as saved.
  m.Register(Block("t", BlockType::kTool, 40, 10));
  ASSERT_TRUE(m.Load("t").has_value());
  EXPECT_EQ(m.TokenUsage().at("tools"), 40);
  EXPECT_EQ(m.Render(), "## Available Tools\nshort:t");
  EXPECT_EQ(m.Stats().tokens_saved, 0);
}

TEST(ManagerTest, LoadFallsBackToCompressedFormEvenWhenLarger) {
  struct Case {
    int64_t compressed_tokens;
    bool a_stays;
    int64_t want_usage, want_saved;
  } cases[] = {
      {10, true, 90, 30},
      // The larger compressed form is still taken and "a" is evicted for it.
      {50, false, 50, -10},
  };
  // With 10: 80 + 40 overflows 100, and the compressed 10 fits beside a for 90, saving 30. With
  // 50: 80 + 50 is still 30 over, so a (80) is evicted and usage becomes 50.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compressed_tokens);
    testing::FakeClock clock;
    Manager m(Budget(100), clock);
    m.Register(Block("a", BlockType::kTool, 80));
    m.Register(Block("b", BlockType::kTool, 40, c.compressed_tokens));
    ASSERT_TRUE(m.Load("a").has_value());
    ASSERT_TRUE(m.Load("b").has_value());
    EXPECT_EQ(m.IsActive("a"), c.a_stays);
    EXPECT_EQ(m.TokenUsage().at("tools"), c.want_usage);
    EXPECT_EQ(m.Stats().tokens_saved, c.want_saved);
    EXPECT_EQ(m.Stats().total_compressions, 1);
  }
}

TEST(ManagerTest, BlockTooLargeFailsWithoutSideEffects) {
  testing::FakeClock clock;
  Manager m(Budget(100), clock);
  m.Register(Block("m", BlockType::kMemory, 30));
  ASSERT_TRUE(m.Load("m").has_value());
  m.Register(Block("big\"one", BlockType::kTool, 101));
  Status st = m.Load("big\"one");
  // 101 is 1 over budget and there is no tool block to evict; the memory block is of another type
  // and stays, and both loads count as misses.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            R"(qor/context: cannot fit block "big\"one" (need 101 tokens, budget 100, used 0))");
  EXPECT_EQ(m.TokenUsage().at("tools"), 0);
  EXPECT_TRUE(m.IsActive("m"));
  EXPECT_EQ(m.Stats().cache_misses, 2);
  EXPECT_EQ(m.Stats().total_evictions, 0);

  // The missing id is rejected before any counter changes, and Quote escapes the newline in the
  // message.
  st = m.Load("missing\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(qor/context: block "missing\n" not found in registry)");
}

TEST(ManagerTest, FailedLoadKeepsTheEvictionsItMade) {
  testing::FakeClock clock;
  Manager m(Budget(100), clock);
  m.Register(Block("a", BlockType::kTool, 30));
  m.Register(Block("big", BlockType::kTool, 140));
  ASSERT_TRUE(m.Load("a").has_value());
  // The shortfall of 70 evicts a (30) and is still not met, so the load fails with a left evicted;
  // the message reports used 30, read before that eviction.
  Status st = m.Load("big");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            R"(qor/context: cannot fit block "big" (need 140 tokens, budget 100, used 30))");
  EXPECT_FALSE(m.IsActive("a"));
  EXPECT_EQ(m.TokenUsage().at("tools"), 0);
}

TEST(ManagerTest, FailedCompressedLoadNamesTheCompressedNeed) {
  testing::FakeClock clock;
  Manager m(Budget(100), clock);
  m.Register(Block("m", BlockType::kMemory, 30));
  ASSERT_TRUE(m.Load("m").has_value());
  m.Register(Block("wide", BlockType::kTool, 200, 150));
  // 200 overflows, so the compressed 150 is tried; it still exceeds 100 with nothing to evict, so
  // the error names 150 and no compression is counted.
  Status st = m.Load("wide");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            R"(qor/context: cannot fit block "wide" (need 150 tokens, budget 100, used 0))");
  EXPECT_EQ(m.Stats().total_compressions, 0);
  EXPECT_EQ(m.Stats().tokens_saved, 0);
}

TEST(ManagerTest, CacheHitSkipsBudgetAndRefreshesUse) {
  testing::FakeClock clock;
  Manager m(Budget(100), clock);
  auto b = Block("t", BlockType::kTool, 60);
  m.Register(b);
  ASSERT_TRUE(m.Load("t").has_value());
  clock.Advance(5);
  b->token_count = 1000;  // would no longer fit
  // A hit: the budget is not rechecked and the charge stays 60, while use_count and last_used are
  // refreshed.
  ASSERT_TRUE(m.Load("t").has_value());
  EXPECT_EQ(b->use_count, 2);
  EXPECT_EQ(b->last_used, clock.NowUnixNanos());
  EXPECT_EQ(m.Stats().cache_hits, 1);
  EXPECT_EQ(m.TokenUsage().at("tools"), 60);
}

TEST(ManagerTest, EvictsLowerPriorityThenLeastRecentlyUsed) {
  testing::FakeClock clock;
  Manager m(Budget(100), clock);
  m.Register(Block("a", BlockType::kTool, 40));
  m.Register(Block("b", BlockType::kTool, 40));
  m.Register(Block("low", BlockType::kTool, 10, 0, 0.1));
  m.Register(Block("c", BlockType::kTool, 40));
  m.Register(Block("mem", BlockType::kMemory, 40));
  ASSERT_TRUE(m.Load("a").has_value());
  clock.Advance(1);
  ASSERT_TRUE(m.Load("b").has_value());
  clock.Advance(1);
  ASSERT_TRUE(m.Load("mem").has_value());
  ASSERT_TRUE(m.Load("a").has_value());  // hit: a is now the most recent
  clock.Advance(1);
  ASSERT_TRUE(m.Load("low").has_value());  // usage 90
  // Needs 30: "low" goes first (priority), then "b" (least recently used).
  ASSERT_TRUE(m.Load("c").has_value());
  EXPECT_EQ(m.ActiveBlocks(), (std::vector<std::string>{"a", "c", "mem"}));
  EXPECT_EQ(m.TokenUsage().at("tools"), 80);
  EXPECT_EQ(m.TokenUsage().at("memory"), 40);
  EXPECT_EQ(m.Stats().total_evictions, 2);
}

TEST(ManagerTest, UnknownTypeHasNoBudgetAndIsNeverRendered) {
  testing::FakeClock clock;
  Manager m(Budget(100), clock);
  m.Register(Block("x", static_cast<BlockType>(9), 1));
  m.Register(Block("zero", static_cast<BlockType>(-3), 0));
  // Type 9 has budget 0 and nothing of its type to evict, so 1 token fails; 0 tokens fit exactly
  // and load, but Render has no case for the type.
  EXPECT_FALSE(m.Load("x").has_value());
  EXPECT_TRUE(m.Load("zero").has_value());
  EXPECT_TRUE(m.IsActive("zero"));
  EXPECT_EQ(m.Render(), "");
}

TEST(ManagerTest, RendersSectionsInOrder) {
  testing::FakeClock clock;
  Manager m(DefaultBudget(), clock);
  // Loaded out of id order to show Render sorting each section by id. t2 fits at its full 9, so it
  // is charged 9 yet rendered as short:t2; tools total 10 and all types 15.
  for (auto& b : {Block("w", BlockType::kWorking, 1), Block("t2", BlockType::kTool, 9, 2),
                  Block("t1", BlockType::kTool, 1), Block("s", BlockType::kSystem, 1),
                  Block("c2", BlockType::kConversation, 1),
                  Block("c1", BlockType::kConversation, 1), Block("m", BlockType::kMemory, 1)}) {
    m.Register(b);
    ASSERT_TRUE(m.Load(b->id).has_value());
  }
  EXPECT_EQ(m.Render(),
            "## System\nfull:s\n\n## Available Tools\nfull:t1\n---\nshort:t2\n\n## Memory\nfull:m"
            "\n\nfull:c1\nfull:c2\n\n## Current Task\nfull:w");
  EXPECT_EQ(m.TokenUsage(), (std::map<std::string, int64_t>{{"total", 15},
                                                            {"system", 1},
                                                            {"tools", 10},
                                                            {"memory", 1},
                                                            {"conversation", 2},
                                                            {"working", 1},
                                                            {"budget_total", 200000}}));
  EXPECT_EQ(m.Stats().peak_usage, 15);
}

TEST(ManagerTest, ReRegisteringKeepsActiveStateAndCharge) {
  testing::FakeClock clock;
  Manager m(Budget(100), clock);
  m.Register(Block("t", BlockType::kTool, 30));
  ASSERT_TRUE(m.Load("t").has_value());
  // The replacement keeps the old charge of 30, not 70; the repeated Evict and the unknown id are
  // no-ops, so one eviction is counted.
  m.Register(Block("t", BlockType::kTool, 70));
  EXPECT_TRUE(m.IsActive("t"));
  EXPECT_EQ(m.TokenUsage().at("tools"), 30);
  m.Evict("t");
  m.Evict("t");
  m.Evict("never");
  EXPECT_EQ(m.TokenUsage().at("tools"), 0);
  EXPECT_EQ(m.Stats().total_evictions, 1);
}

TEST(ManagerTest, LoadFullSchemaChargesFullCountAndKeepsCompressedForm) {
  testing::FakeClock clock;
  Manager m(Budget(100), clock);
  auto b = Block("t", BlockType::kTool, 120, 10);
  m.Register(b);
  // 120 overflows 100, so Load charges the compressed 10.
  ASSERT_TRUE(m.Load("t").has_value());
  EXPECT_EQ(m.TokenUsage().at("tools"), 10);
  // LoadFullSchema evicts first and then needs the full 120 with nothing left to evict, so it
  // fails and leaves the block inactive; the compressed fields are untouched.
  EXPECT_FALSE(m.LoadFullSchema("t").has_value());
  EXPECT_FALSE(m.IsActive("t"));
  EXPECT_EQ(b->compressed, "short:t");
  EXPECT_EQ(b->compressed_tokens, 10);

  b->token_count = 50;
  // With token_count lowered to 50 the full form fits and is charged as is.
  ASSERT_TRUE(m.LoadFullSchema("t").has_value());
  EXPECT_EQ(m.TokenUsage().at("tools"), 50);
  EXPECT_FALSE(m.LoadFullSchema("absent").has_value());
}

TEST(ManagerTest, HooksSeeLoadsAndEvictions) {
  testing::FakeClock clock;
  Manager m(Budget(100), clock);
  std::vector<std::string> seen;
  m.SetOnLoad([&](const std::shared_ptr<ContextBlock>& b) { seen.push_back("load " + b->id); });
  m.SetOnEvict([&](const std::shared_ptr<ContextBlock>& b) { seen.push_back("evict " + b->id); });
  m.Register(Block("a", BlockType::kTool, 60));
  m.Register(Block("b", BlockType::kTool, 60));
  ASSERT_TRUE(m.Load("a").has_value());
  // 60 + 60 is 20 over budget and b has no compressed form, so a is evicted, firing its hook,
  // before b's load hook.
  ASSERT_TRUE(m.Load("b").has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"load a", "evict a", "load b"}));
}

// Loads, evictions and readers on several threads keep usage equal to what the
// active blocks were charged and within the budget.
TEST(ManagerTest, ConcurrentUseKeepsUsageConsistent) {
  testing::FakeClock clock;
  Manager m(Budget(200), clock);
  // Sizes 30 to 45 against a budget of 200, so loads keep forcing evictions.
  for (int i = 0; i < 16; ++i) m.Register(Block("t" + std::to_string(i), BlockType::kTool, 30 + i));
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 500; ++k) {
        // 7 and 16 share no factor, so each thread cycles through all 16 ids, offset by its index.
        std::string id = "t" + std::to_string((k * 7 + t) % 16);
        if (k % 3 == 0) {
          m.Evict(id);
        } else {
          (void)m.Load(id);
        }
        if (m.TokenUsage().at("tools") > 200) bad = true;
        (void)m.Render();
        (void)m.AllBlocks();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  int64_t sum = 0;
  // No block has a compressed form and no token count changes, so each active block's charge
  // equals its token_count and the sum must match usage.
  for (const std::string& id : m.ActiveBlocks()) sum += m.GetBlock(id)->token_count;
  EXPECT_EQ(m.TokenUsage().at("tools"), sum);
}

}  // namespace
}  // namespace qor::context
