#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "context/error_type.h"
#include "context/manager.h"
#include "platform/clock.h"
#include "platform/stream.h"
#include "store/store.h"

namespace qor::context {

// Outcome statistics of one tool.
struct ToolStats {
  int64_t total_calls = 0;
  int64_t successes = 0;
  int64_t failures = 0;
  int64_t consecutive_fails = 0;
  int64_t avg_latency_ns = 0;  // running average, 0.7 old / 0.3 new
  double avg_cost = 0;         // dollars, running average
  int64_t last_used = 0;       // unix nanoseconds of the last success or failure
  ErrorType last_error_type = ErrorType::kNone;

  // successes / total_calls; 0.5 with no calls.
  double SuccessRate() const;
  // total_calls / (total_calls + 5), at most 0.8.
  double Confidence() const;

  bool operator==(const ToolStats&) const = default;
};

// The ranking of one tool. Fields not set by the ranking are 0.
struct RankedTool {
  std::string id;
  double score = 0;
  double relevance_score = 0;
  double success_score = 0;
  double latency_penalty = 0;
  double cost_penalty = 0;
  double actual_cost_usd = 0;
  double confidence_score = 0;
  double memory_bonus = 0;
  std::string predicted;  // "high", "medium" or "low"
  int64_t historical_calls = 0;

  bool operator==(const RankedTool&) const = default;
};

struct ScoreWeights {
  double relevance = 0;
  double success = 0;
  double latency = 0;
  double token_cost = 0;
  double confidence = 0;

  bool operator==(const ScoreWeights&) const = default;
};

// 0.5, 0.2, 0.05, 0.1, 0.05.
constexpr ScoreWeights DefaultWeights() { return ScoreWeights{0.5, 0.2, 0.05, 0.1, 0.05}; }

// What one query pattern remembers.
struct MemoryEntry {
  std::map<std::string, int64_t> successful_tools;  // tool id -> recorded successes
  int64_t total_queries = 0;
  int64_t last_used = 0;  // unix nanoseconds

  bool operator==(const MemoryEntry&) const = default;
};

// Memory of the tools that served earlier query patterns. Not thread-safe: its
// owner's lock (the ranker's) guards it.
class ContextMemory {
 public:
  // Counts the query under its pattern and each listed tool once per listing.
  void Record(std::string_view query, const std::vector<std::string>& tools,
              int64_t now_unix_nanos);
  // The best pattern bonus of the tool for these (lower-cased) query words, 0
  // when none; may exceed 0.1. Never inserts.
  double QueryBonus(std::string_view tool_id, const std::vector<std::string>& query_words) const;
  // The entry of a pattern, or null.
  const MemoryEntry* Find(std::string_view pattern) const;

 private:
  std::map<std::string, MemoryEntry, std::less<>> patterns_;
};

// The pattern of a query: lower-cased words without the stop words and words of
// 2 bytes or fewer, sorted and joined with single blanks.
std::string ExtractPattern(std::string_view query);
// "high", "medium" or "low" from relevance, success, confidence and history.
std::string_view PredictOutcome(const RankedTool& t);
// x limited to 0..1 (NaN stays NaN).
double Clamp(double x);

// Scores registered tools for a query and keeps per-tool outcome statistics and
// the query-pattern memory. Thread-safe: one reader/writer lock covers both;
// Rank takes the registry's read lock inside it, never the reverse.
class ToolRanker {
 public:
  // `memory` is shared with whoever built it but guarded by this ranker's lock.
  // `store` (optional) receives every statistics and pattern update; a failed
  // save writes one "[qor/store] ..." line to `diagnostics` (standard error when
  // null). `clock` and `store` must outlive the ranker.
  ToolRanker(std::shared_ptr<ContextMemory> memory, platform::Clock& clock,
             ScoreWeights weights = DefaultWeights(), store::Store* store = nullptr,
             platform::Output* diagnostics = nullptr);
  ToolRanker(const ToolRanker&) = delete;
  ToolRanker& operator=(const ToolRanker&) = delete;

  // The candidate tool blocks of the registry, best first (score descending,
  // NaN after every number, then id ascending). Empty when nothing matches.
  std::vector<RankedTool> Rank(std::string_view query, const Manager& registry) const;
  // Counts a successful call and averages its latency (nanoseconds).
  void RecordSuccess(std::string_view tool_id, int64_t latency_ns);
  void RecordFailure(std::string_view tool_id, ErrorType type);
  // Remembers that the tools served the query.
  void RecordContext(std::string_view query, const std::vector<std::string>& tools);
  // Averages a call's cost in dollars; counts no call.
  void RecordCost(std::string_view tool_id, double cost_usd);

  // A copy of a tool's statistics, or absent.
  std::optional<ToolStats> Stats(std::string_view tool_id) const;
  // A copy of a pattern's memory entry, or absent.
  std::optional<MemoryEntry> Pattern(std::string_view pattern) const;
  const ScoreWeights& weights() const { return weights_; }

 private:
  ToolStats& GetOrCreateLocked(std::string_view tool_id);  // requires mu_ (write)
  void PersistLocked(std::string_view tool_id, const ToolStats& stats);
  void PersistPatternLocked(const std::string& pattern, const MemoryEntry& entry);
  // Writes one diagnostic line to `diagnostics_` or standard error.
  void Diagnose(std::string_view line) const;

  platform::Clock& clock_;
  const ScoreWeights weights_;
  store::Store* const store_;
  platform::Output* const diagnostics_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ToolStats, std::less<>> success_log_;  // guarded by mu_
  std::shared_ptr<ContextMemory> memory_;                      // contents guarded by mu_
};

}  // namespace qor::context
