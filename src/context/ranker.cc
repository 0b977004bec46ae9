/*
 * Ranks the registry's tool blocks for a free-text query and keeps the per-tool call statistics
 * and query-pattern memory that feed the ranking. Rank reads under the shared side of mu_. It
 * scores each tool from tag matches, id and intent bonuses, recorded success, latency, cost,
 * confidence and the ContextMemory bonus, then sorts. The Record* methods take the exclusive side
 * and update success_log_ or the memory. All but RecordCost hand the new state to the optional
 * store, where a failed save is only reported through Diagnose.
 */
#include "context/ranker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "base/arith.h"
#include "base/fma.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qor::context {
namespace {

// Truncates toward zero; saturates where the value does not fit (NaN gives 0).
int64_t TruncateToInt64(double v) {
  // NaN fails every comparison, so it is caught first; 2^63 is one past INT64_MAX, while -2^63 is
  // INT64_MIN itself and still fits.
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

std::vector<std::string> LowerWords(std::string_view text) {
  // Lower-cases first so the views from utf8::Fields point into `lower`; each is copied before
  // `lower` is destroyed.
  std::string lower = utf8::ToLower(text);
  std::vector<std::string> words;
  for (std::string_view f : utf8::Fields(lower)) words.emplace_back(f);
  return words;
}

const std::set<std::string_view, std::less<>>& PatternStopWords() {
  // Allocated once and never freed, so the set stays usable during static destruction.
  static const auto* words = new std::set<std::string_view, std::less<>>{
      "the", "a",  "an", "is", "are", "to",  "for", "on", "in",   "at",
      "my",  "me", "i",  "we", "our", "and", "or",  "of", "with", "from"};
  return *words;
}

struct Intent {
  std::string_view name;
  std::vector<std::string_view> keywords;
};

const std::array<Intent, 2>& Intents() {
  // Rank tries these in array order and adds only the first intent whose keyword is a query word
  // and whose name occurs in the block.
  static const auto* intents = new std::array<Intent, 2>{{
      {"search", {"top", "popular", "best", "most", "trending", "search", "find"}},
      {"compare", {"compare", "versus", "difference", "better"}},
  }};
  return *intents;
}

// Equal up to the last byte of the shorter word, both at least 4 bytes long.
bool PartialMatch(std::string_view a, std::string_view b) {
  // Compares the first m-1 bytes, m being the shorter length: "repos" and "repos?" agree on
  // "repo", "data" and "datx" on "dat".
  if (a.size() < 4 || b.size() < 4) return false;
  const size_t m = std::min(a.size(), b.size());
  return a.substr(0, m - 1) == b.substr(0, m - 1);
}

}  // namespace

double ToolStats::SuccessRate() const {
  if (total_calls == 0) return 0.5;
  return static_cast<double>(successes) / static_cast<double>(total_calls);
}

double ToolStats::Confidence() const {
  const double t = static_cast<double>(total_calls);
  // 3 calls give 3/8, 5 calls give 0.5, and from 20 calls (20/25) on the cap holds.
  return std::min(t / (t + 5.0), 0.8);
}

double Clamp(double x) {
  // NaN fails both comparisons and is returned unchanged.
  if (x < 0) return 0;
  if (x > 1) return 1;
  return x;
}

std::string_view PredictOutcome(const RankedTool& t) {
  // The thresholds are inclusive; confidence 0.5 needs at least 5 recorded calls (5/10).
  if (t.relevance_score >= 0.4 && t.success_score >= 0.7 && t.confidence_score >= 0.5) {
    return "high";
  }
  // The history rule needs more than 5 calls: success 0.49 is "low" after 6 calls but "medium"
  // after 5.
  if (t.success_score < 0.3 || (t.historical_calls > 5 && t.success_score < 0.5)) return "low";
  return "medium";
}

std::string ExtractPattern(std::string_view query) {
  std::vector<std::string> kept;
  for (std::string& w : LowerWords(query)) {
    // Duplicates are kept, so "web web" stays "web web".
    if (w.size() <= 2 || PatternStopWords().count(w) > 0) continue;
    kept.push_back(std::move(w));
  }
  // Byte-order sorting makes "the web pages" and "web pages" share "pages web"; a query of only
  // dropped words gives the empty pattern.
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(kept[i]);
  }
  return out;
}

void ContextMemory::Record(std::string_view query, const std::vector<std::string>& tools,
                           int64_t now_unix_nanos) {
  std::string pattern = ExtractPattern(query);
  auto it = patterns_.find(pattern);
  if (it == patterns_.end()) it = patterns_.emplace(std::move(pattern), MemoryEntry{}).first;
  MemoryEntry& e = it->second;
  e.total_queries = WrappingAdd(e.total_queries, 1);
  e.last_used = now_unix_nanos;
  // A tool listed twice in one call gains 2.
  for (const std::string& tool : tools) {
    int64_t& count = e.successful_tools[tool];
    count = WrappingAdd(count, 1);
  }
}

double ContextMemory::QueryBonus(std::string_view tool_id,
                                 const std::vector<std::string>& query_words) const {
  double best = 0;
  for (const auto& [pattern, entry] : patterns_) {
    std::vector<std::string_view> pattern_words = utf8::Fields(pattern);
    int64_t overlap = 0;
    // Counts every equal pair of pattern word and query word; the query words still hold stop
    // words, the pattern words do not.
    for (std::string_view pw : pattern_words) {
      for (const std::string& qw : query_words) {
        if (pw == qw) ++overlap;
      }
    }
    if (overlap == 0) continue;
    auto it = entry.successful_tools.find(std::string(tool_id));
    if (it == entry.successful_tools.end() || it->second <= 0) continue;
    const double c = static_cast<double>(it->second);
    // Overlap over the longer list: "pages web" against 4 query words gives overlap 2 and r = 0.5,
    // and one success gives 0.4 × 0.5 × 1/3 ≈ 0.067. With 19 successes and full overlap the bonus
    // reaches about 0.36.
    const double r = static_cast<double>(overlap) /
                     static_cast<double>(std::max(pattern_words.size(), query_words.size()));
    const double bonus = 0.4 * (r * (c / (c + 2)));
    best = std::max(best, bonus);
  }
  return best;
}

const MemoryEntry* ContextMemory::Find(std::string_view pattern) const {
  auto it = patterns_.find(pattern);
  return it == patterns_.end() ? nullptr : &it->second;
}

ToolRanker::ToolRanker(std::shared_ptr<ContextMemory> memory, platform::Clock& clock,
                       ScoreWeights weights, store::Store* store, platform::Output* diagnostics)
    : clock_(clock),
      weights_(weights),
      store_(store),
      diagnostics_(diagnostics),
      memory_(memory != nullptr ? std::move(memory) : std::make_shared<ContextMemory>()) {}

std::vector<RankedTool> ToolRanker::Rank(std::string_view query, const Manager& registry) const {
  // Shared lock: nothing below inserts into success_log_ or the memory, so Rank calls may run
  // together.
  std::shared_lock lock(mu_);
  const std::vector<std::string> words = LowerWords(query);
  if (words.empty()) return {};
  const double n = static_cast<double>(words.size());

  std::vector<RankedTool> ranked;
  for (const auto& [id, block] : registry.AllBlocks()) {  // ascending byte order of ids
    if (block->type != BlockType::kTool) continue;
    int64_t exact = 0, partial = 0;
    // Duplicate words or tags count each time: tag "web" against query "web web" is 2 exact of n =
    // 2.
    for (const std::string& tag : block->tags) {
      for (const std::string& w : words) {
        if (tag == w) {
          ++exact;
        } else if (PartialMatch(tag, w)) {
          ++partial;
        }
      }
    }
    // Tools without any tag match are dropped, so the id and intent bonuses alone never rank a
    // tool.
    if (exact == 0 && partial == 0) continue;

    RankedTool t;
    t.id = id;
    // exact/n + 0.4·partial/n with one rounding: 2 exact of 4 words gives 0.5.
    double relevance = Clamp(
        FusedMultiplyAdd(0.4, static_cast<double>(partial) / n, static_cast<double>(exact) / n));
    const std::string lower_id = utf8::ToLower(id);
    // Each word of 4 or more bytes found inside the lowercased id adds 0.15: "github" and "repos"
    // add 0.3 to "github_repos".
    for (const std::string& w : words) {
      if (w.size() >= 4 && lower_id.find(w) != std::string::npos)
        relevance = Clamp(relevance + 0.15);
    }
    std::string haystack = block->content;
    haystack.push_back(' ');
    for (size_t i = 0; i < block->tags.size(); ++i) {
      if (i > 0) haystack.push_back(' ');
      haystack.append(block->tags[i]);
    }
    haystack = utf8::ToLower(haystack);
    for (const Intent& intent : Intents()) {
      bool keyword = false;
      for (std::string_view k : intent.keywords) {
        keyword = keyword || std::find(words.begin(), words.end(), k) != words.end();
      }
      if (keyword && haystack.find(intent.name) != std::string::npos) {
        relevance = Clamp(relevance + 0.4);
        break;
      }
    }
    t.relevance_score = relevance;

    auto it = success_log_.find(id);
    const ToolStats* stats = it == success_log_.end() ? nullptr : &it->second;
    // Statistics made by RecordCost alone have no calls and take the no-history branch.
    if (stats != nullptr && stats->total_calls > 0) {
      t.success_score = stats->SuccessRate();
      // Three failures in a row halve the rate, so 4 of 10 becomes 0.2; a success resets the run.
      if (stats->consecutive_fails >= 3) t.success_score *= 0.5;
      t.historical_calls = stats->total_calls;
    } else {
      // Exactly 3 of 20 words (0.15) is not above 0.15 and keeps 0.5.
      t.success_score = relevance > 0.15 ? 0.65 : 0.5;
    }
    if (stats != nullptr && stats->avg_latency_ns > 0) {
      // Truncates to whole milliseconds first; 5000 ms is the full penalty, so 2,999,999,999 ns
      // gives 2999 ms and 0.5998.
      t.latency_penalty = Clamp(static_cast<double>(stats->avg_latency_ns / 1'000'000) / 5000);
    }
    if (stats != nullptr && stats->avg_cost > 0) {
      t.actual_cost_usd = stats->avg_cost;
      // One cent or more is the full penalty; 0.005 dollars gives 0.5.
      t.cost_penalty = Clamp(stats->avg_cost / 0.01);
    } else if (stats != nullptr) {
      t.cost_penalty = 0.3;
    } else {
      // Without statistics the token count decides: a zero-token block costs nothing.
      t.cost_penalty = block->token_count > 0 ? 0.3 : 0;
    }
    t.confidence_score = stats != nullptr ? stats->Confidence() : 0;
    // QueryBonus may exceed 0.1, so the cap is applied here.
    t.memory_bonus = std::min(memory_->QueryBonus(id, words), 0.1);

    const ScoreWeights& w = weights_;
    // Each weighted term is added with one rounding; penalties enter with negated weights, and the
    // memory bonus is added unweighted.
    double s = w.relevance * t.relevance_score;
    s = FusedMultiplyAdd(w.success, t.success_score, s);
    s = FusedMultiplyAdd(-w.latency, t.latency_penalty, s);
    s = FusedMultiplyAdd(-w.token_cost, t.cost_penalty, s);
    s = FusedMultiplyAdd(w.confidence, t.confidence_score, s);
    s += t.memory_bonus;
    t.score = s;
    t.predicted = std::string(PredictOutcome(t));
    ranked.push_back(std::move(t));
  }
  // Score descending, NaN after every number, equal scores by id ascending.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedTool& a, const RankedTool& b) {
    const bool na = std::isnan(a.score), nb = std::isnan(b.score);
    // If exactly one score is NaN, a goes first only when b is that NaN, so every NaN follows
    // every number.
    if (na != nb) return nb;
    if (!na && a.score != b.score) return a.score > b.score;
    // Equal scores and pairs of NaN fall to the id, which keeps the ordering strict and weak.
    return a.id < b.id;
  });
  return ranked;
}

ToolStats& ToolRanker::GetOrCreateLocked(std::string_view tool_id) {
  auto it = success_log_.find(tool_id);
  // The only place success_log_ grows; std::map does not move its nodes on insert, so the returned
  // reference stays valid.
  if (it == success_log_.end()) it = success_log_.emplace(std::string(tool_id), ToolStats{}).first;
  return it->second;
}

void ToolRanker::RecordSuccess(std::string_view tool_id, int64_t latency_ns) {
  std::unique_lock lock(mu_);
  ToolStats& s = GetOrCreateLocked(tool_id);
  s.total_calls = WrappingAdd(s.total_calls, 1);
  s.successes = WrappingAdd(s.successes, 1);
  s.consecutive_fails = 0;
  s.last_used = clock_.NowUnixNanos();
  // Zero means no sample yet, so the first latency is taken as is; after a 0 ns sample the next
  // one replaces the average again.
  if (s.avg_latency_ns == 0) {
    s.avg_latency_ns = latency_ns;
  } else {
    // 0.7 of the old plus 0.3 of the new, fused and truncated: 11,000,000 then 3,000,000 ns give
    // 8,599,999.
    s.avg_latency_ns = TruncateToInt64(FusedMultiplyAdd(
        0.3, static_cast<double>(latency_ns), 0.7 * static_cast<double>(s.avg_latency_ns)));
  }
  PersistLocked(tool_id, s);
}

void ToolRanker::RecordFailure(std::string_view tool_id, ErrorType type) {
  std::unique_lock lock(mu_);
  ToolStats& s = GetOrCreateLocked(tool_id);
  s.total_calls = WrappingAdd(s.total_calls, 1);
  s.failures = WrappingAdd(s.failures, 1);
  s.consecutive_fails = WrappingAdd(s.consecutive_fails, 1);
  s.last_used = clock_.NowUnixNanos();
  s.last_error_type = type;
  PersistLocked(tool_id, s);
}

void ToolRanker::RecordCost(std::string_view tool_id, double cost_usd) {
  std::unique_lock lock(mu_);
  ToolStats& s = GetOrCreateLocked(tool_id);
  // Same 0.3/0.7 rule as latency, kept as a double; nothing is saved and total_calls stays
  // unchanged.
  if (s.avg_cost == 0) {
    s.avg_cost = cost_usd;
  } else {
    s.avg_cost = FusedMultiplyAdd(0.3, cost_usd, 0.7 * s.avg_cost);
  }
}

void ToolRanker::RecordContext(std::string_view query, const std::vector<std::string>& tools) {
  std::unique_lock lock(mu_);
  memory_->Record(query, tools, clock_.NowUnixNanos());
  // Recomputes the pattern to reach the entry Record just updated, and saves that entry whole.
  const std::string pattern = ExtractPattern(query);
  if (const MemoryEntry* entry = memory_->Find(pattern); entry != nullptr) {
    PersistPatternLocked(pattern, *entry);
  }
}

std::optional<ToolStats> ToolRanker::Stats(std::string_view tool_id) const {
  std::shared_lock lock(mu_);
  auto it = success_log_.find(tool_id);
  if (it == success_log_.end()) return std::nullopt;
  return it->second;
}

std::optional<MemoryEntry> ToolRanker::Pattern(std::string_view pattern) const {
  std::shared_lock lock(mu_);
  const MemoryEntry* entry = memory_->Find(pattern);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

void ToolRanker::Diagnose(std::string_view line) const {
  if (diagnostics_ != nullptr) {
    // A given output is flushed after each line; otherwise a new output on descriptor 2 is made
    // for each line.
    diagnostics_->Write(line);
    diagnostics_->Flush();
    return;
  }
  platform::FdOutput err(2);
  err.Write(line);
}

void ToolRanker::PersistLocked(std::string_view tool_id, const ToolStats& stats) {
  if (store_ == nullptr) return;
  store::ToolStatsRecord r;
  r.tool_id = std::string(tool_id);
  r.total_calls = stats.total_calls;
  r.successes = stats.successes;
  r.failures = stats.failures;
  r.consecutive_fails = stats.consecutive_fails;
  // Whole milliseconds by integer division: 8,999,999 ns is saved as 8.
  r.avg_latency_ms = stats.avg_latency_ns / 1'000'000;
  r.last_used = stats.last_used;
  r.last_error_type = static_cast<int64_t>(stats.last_error_type);
  Status st = store_->Save(r);
  if (!st.has_value()) {
    Diagnose(StrCat({"[qor/store] persist tool ", tool_id, ": ", st.error().message(), "\n"}));
  }
}

void ToolRanker::PersistPatternLocked(const std::string& pattern, const MemoryEntry& entry) {
  if (store_ == nullptr) return;
  store::QueryPatternRecord r;
  r.pattern = pattern;
  r.successful_tools = entry.successful_tools;
  r.total_queries = entry.total_queries;
  r.last_used = entry.last_used;
  Status st = store_->SavePattern(r);
  if (!st.has_value()) {
    Diagnose(
        StrCat({"[qor/store] persist pattern ", Quote(pattern), ": ", st.error().message(), "\n"}));
  }
}

}  // namespace qor::context
