#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/clock.h"

namespace qor::context {

// Kind of a context block. Any int64 value may occur; only the five named
// kinds have a budget and are rendered.
enum class BlockType : int64_t {
  kTool = 0,
  kMemory = 1,
  kConversation = 2,
  kWorking = 3,
  kSystem = 4,
};

// "tool", "memory", "conversation", "working", "system"; "unknown" otherwise.
std::string_view BlockTypeName(BlockType t);

// One unit of prompt context. Blocks are shared (shared_ptr) between the
// registry and its callers and never copied by the registry; the registry
// mutates last_used and use_count under its write lock.
struct ContextBlock {
  std::string id;  // registry key
  BlockType type = BlockType::kTool;
  std::string content;      // full form (a tool's schema text)
  int64_t token_count = 0;  // EstimateTokens(content)
  double priority = 0;      // lower values are evicted first
  int64_t last_used = 0;    // wall clock, unix nanoseconds
  int64_t use_count = 0;    // loads and cache hits
  std::string compressed;   // compressed form; empty when none
  int64_t compressed_tokens = 0;
  std::vector<std::string> tags;  // lower-case keywords for the ranker

  bool operator==(const ContextBlock&) const = default;
};

// Token allowances per block type. Total is only reported; Reserved is carried.
struct TokenBudget {
  int64_t total = 0;
  int64_t system = 0;
  int64_t tools = 0;
  int64_t memory = 0;
  int64_t conversation = 0;
  int64_t working = 0;
  int64_t reserved = 0;

  bool operator==(const TokenBudget&) const = default;
};

// Total 200000: system 10000, tools 20000, memory 20000, conversation 70000,
// working 60000, reserved 20000.
constexpr TokenBudget DefaultBudget() {
  return TokenBudget{200000, 10000, 20000, 20000, 70000, 60000, 20000};
}

// Counters of one registry.
struct ManagerStats {
  int64_t total_loads = 0;
  int64_t total_evictions = 0;
  int64_t total_compressions = 0;
  int64_t cache_hits = 0;
  int64_t cache_misses = 0;
  int64_t tokens_saved = 0;
  int64_t peak_usage = 0;

  bool operator==(const ManagerStats&) const = default;
};

// Token estimate of a text: (bytes + 3) / 4, 0 for the empty text.
int64_t EstimateTokens(std::string_view text);

// Compressed tool description: "Tool: <name> — <summary>[ Params: <list>]",
// the summary being the description's first sentence (when it ends at byte
// 1..99) or the description cut to 100 bytes plus "...".
std::string CompressToolSchemaWithParams(std::string_view name, std::string_view description,
                                         std::string_view schema);
// The bracketed list after the first quoted "params" in a schema, brackets
// included; empty when there is none.
std::string ExtractParamsFromSchema(std::string_view schema);
// Lower-cased words of the texts longer than 2 bytes, punctuation trimmed,
// stop words dropped, each once, in byte order.
std::vector<std::string> ExtractTags(const std::vector<std::string_view>& texts);

// The block registry: every block that may enter a prompt, which are active,
// and the tokens charged per block type within its budget. Thread-safe: one
// reader/writer lock; the planner and ranker call it while holding their own
// locks, never the reverse.
class Manager {
 public:
  using Hook = std::function<void(const std::shared_ptr<ContextBlock>&)>;
  using BlockMap = std::map<std::string, std::shared_ptr<ContextBlock>>;

  // `clock` stamps last_used and must outlive the registry.
  Manager(TokenBudget budget, platform::Clock& clock);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Adds the block under its id, replacing any block of that id; the id's
  // active state and charged tokens stay as they are. A null block is ignored.
  void Register(std::shared_ptr<ContextBlock> block);
  // Builds, registers and returns a tool block (priority 0.5, not loaded).
  std::shared_ptr<ContextBlock> RegisterTool(std::string_view id, std::string_view name,
                                             std::string_view description, std::string_view schema);
  // Makes the block active, charging its tokens to its type and evicting
  // lower-priority, least recently used blocks of that type to make room.
  // Errors: "qor/context: block %q not found in registry",
  // "qor/context: cannot fit block %q (need %d tokens, budget %d, used %d)".
  Status Load(std::string_view id);
  // Evicts the id (if active) and loads it charging its full token count with no
  // compressed fallback, all under one write lock; the block's compressed form
  // is unchanged afterwards. Errors as Load.
  Status LoadFullSchema(std::string_view id);
  // Deactivates the block, returning what its load charged to its type's usage;
  // nothing when it is not active.
  void Evict(std::string_view id);

  bool IsActive(std::string_view id) const;
  // The registered block, or null.
  std::shared_ptr<ContextBlock> GetBlock(std::string_view id) const;
  // A copy of the registry map; the blocks themselves are shared.
  BlockMap AllBlocks() const;
  // The active ids (in byte order here; callers must not rely on any order).
  std::vector<std::string> ActiveBlocks() const;
  // "total", "system", "tools", "memory", "conversation", "working",
  // "budget_total".
  std::map<std::string, int64_t> TokenUsage() const;
  // The active blocks as sectioned context text for the system prompt; empty
  // when nothing is active.
  std::string Render() const;

  // Hooks run under the write lock after a load or eviction; they must not call
  // back into the registry.
  void SetOnLoad(Hook hook);
  void SetOnEvict(Hook hook);
  ManagerStats Stats() const;
  const TokenBudget& budget() const { return budget_; }

 private:
  int64_t BudgetFor(BlockType t) const;
  int64_t UsageOf(BlockType t) const;                              // requires mu_
  Status LoadLocked(std::string_view id, bool allow_compressed);   // requires mu_ (write)
  int64_t EvictBlockLocked(const std::string& id);                 // returns tokens freed
  int64_t EvictLowestPriorityLocked(BlockType t, int64_t needed);  // returns tokens freed

  // What a load charged: evicting returns exactly this to the type's usage.
  struct Charge {
    BlockType type;
    int64_t tokens;
  };

  const TokenBudget budget_;
  platform::Clock& clock_;
  mutable std::shared_mutex mu_;
  BlockMap registry_;                     // guarded by mu_; never shrinks
  std::map<std::string, Charge> active_;  // guarded by mu_; id -> what its load charged
  std::map<BlockType, int64_t> usage_;    // guarded by mu_
  Hook on_load_;                          // guarded by mu_
  Hook on_evict_;                         // guarded by mu_
  ManagerStats stats_;                    // guarded by mu_
};

}  // namespace qor::context
