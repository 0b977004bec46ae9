/*
 * Implements the adaptive planner. PrepareContext ranks the tools for a query, loads the top ones
 * into the block registry and records each step in the task's trace. AdaptContext feeds an
 * attempt's outcome into the ranker's statistics and, after a failure, picks a recovery step by
 * error type. The recovery helpers change only the registry, so the adapted plan reads its tool
 * list and token count back from it. Planning runs under one engine mutex, and FormatRankedTools
 * builds the trace text of a ranking.
 */
#include "context/engine.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"

namespace qor::context {
namespace {

// Cast for StrFormat's %lld conversions, which need long long whatever int64_t and size_t are on
// the platform.
long long LL(int64_t v) { return static_cast<long long>(v); }
long long LL(size_t v) { return static_cast<long long>(v); }

TraceEvent Event(TraceEventType type, std::string message, std::string data = {}) {
  TraceEvent e;
  e.type = type;
  e.message = std::move(message);
  e.data = std::move(data);
  return e;
}

// The text of a tool id before its first "-", or the whole id.
std::string_view Family(std::string_view id) { return id.substr(0, id.find('-')); }

}  // namespace

std::string FormatRankedTools(const std::vector<RankedTool>& ranking, double token_cost_weight) {
  if (ranking.empty()) return "no candidates";
  const size_t shown = std::min<size_t>(ranking.size(), 5);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    const RankedTool& t = ranking[i];
    std::string extra;
    if (t.historical_calls > 0) extra += StrFormat(" calls=%lld", LL(t.historical_calls));
    if (t.memory_bonus > 0) extra += StrFormat(" mem=+%.2f", t.memory_bonus);
    // Example: cost_penalty 0.3 with weight 0.1 shows " cost_impact=-0.030". A penalty of 0.001 or
    // less with no dollar cost adds nothing.
    const double impact = t.cost_penalty * token_cost_weight;
    if (t.actual_cost_usd > 0) {
      extra += StrFormat(" cost=$%.6f impact=-%.3f", t.actual_cost_usd, impact);
    } else if (t.cost_penalty > 0.001) {
      extra += StrFormat(" cost_impact=-%.3f", impact);
    }
    if (i > 0) out += ", ";
    // Texts are appended whole, so an id holding a NUL byte is not cut short.
    out += t.id;
    out += StrFormat("(%.2f [r=%.2f s=%.2f c=%.2f p=", t.score, t.relevance_score, t.success_score,
                     t.confidence_score);
    out += t.predicted;
    out += extra;
    out += "])";
  }
  if (ranking.size() > shown) out += StrFormat(" +%lld more", LL(ranking.size() - shown));
  return out;
}

Engine::Engine(Manager& manager, Tracer& tracer, ToolRanker& ranker, EngineConfig config)
    : manager_(manager), tracer_(tracer), ranker_(ranker), config_(config) {}

// A registry with no "tools" entry yet counts 0. The figure covers every active tool in the
// registry, not only the tools of one plan.
int64_t Engine::ToolTokens() const {
  const auto usage = manager_.TokenUsage();
  auto it = usage.find("tools");
  return it == usage.end() ? 0 : it->second;
}

ContextPlan Engine::PrepareContext(std::string_view task_id, std::string_view query) {
  std::lock_guard lock(mu_);
  const std::string trace_id = tracer_.StartTrace(task_id, query);
  const std::vector<RankedTool> ranked = ranker_.Rank(query, manager_);
  tracer_.Record(trace_id, Event(TraceEventType::kToolsRanked,
                                 StrFormat("Ranked %lld candidate tools", LL(ranked.size())),
                                 FormatRankedTools(ranked, ranker_.weights().token_cost)));

  ContextPlan plan;
  plan.task_id = std::string(task_id);
  plan.query = std::string(query);
  plan.attempt = 1;
  plan.trace_id = trace_id;
  // A non-positive initial_tools loads nothing. Otherwise the value is clamped to size_t and
  // capped by the ranking size, so 3 with one candidate gives 1.
  const size_t limit =
      config_.initial_tools <= 0
          ? 0
          : std::min(ranked.size(), static_cast<size_t>(std::min<uint64_t>(
                                        static_cast<uint64_t>(config_.initial_tools), SIZE_MAX)));
  for (size_t i = 0; i < limit; ++i) {
    const RankedTool& t = ranked[i];
    // A load the registry refuses, such as a tool that does not fit, is skipped without trying a
    // lower-ranked tool, so the plan may hold fewer than limit tools.
    if (!manager_.Load(t.id).has_value()) continue;
    plan.tools_loaded.push_back(t.id);
    // This event is recorded only when compress_first is set, and its text always says
    // "compressed".
    if (config_.compress_first) {
      tracer_.Record(trace_id, Event(TraceEventType::kToolLoaded,
                                     StrFormat("Loaded tool %s (compressed, score=%.2f)",
                                               Quote(t.id).c_str(), t.score)));
    }
  }
  plan.tokens_used = ToolTokens();
  plan.strategy = "minimal";
  tracer_.Record(trace_id, Event(TraceEventType::kInitialPlan,
                                 StrFormat("Initial context: %lld tools, %lld tokens, strategy=%s",
                                           LL(plan.tools_loaded.size()), LL(plan.tokens_used),
                                           plan.strategy.c_str())));
  return plan;
}

std::optional<ContextPlan> Engine::AdaptContext(const ContextPlan& plan,
                                                const AttemptOutcome& outcome) {
  std::lock_guard lock(mu_);
  // The attempt is traced, with the error message as data, before any statistics change or the
  // chain ends.
  tracer_.Record(plan.trace_id,
                 Event(TraceEventType::kAttemptReported,
                       StrFormat("Attempt %lld: success=%s, error=%s", LL(plan.attempt),
                                 outcome.success ? "true" : "false",
                                 std::string(ErrorTypeName(outcome.error_type)).c_str()),
                       outcome.error_msg));
  // Failed tools are charged even on a successful attempt, once per listed entry, so a repeated id
  // counts twice.
  if (outcome.success && !outcome.tool_used.empty()) {
    ranker_.RecordSuccess(outcome.tool_used, outcome.latency_ns);
    ranker_.RecordContext(plan.query, {outcome.tool_used});
  }
  for (const std::string& failed : outcome.failed_tools) {
    ranker_.RecordFailure(failed, outcome.error_type);
  }
  if (outcome.success) {
    tracer_.Record(plan.trace_id, Event(TraceEventType::kTaskCompleted,
                                        StrFormat("Task completed successfully in %lld attempt(s)",
                                                  LL(plan.attempt))));
    return std::nullopt;
  }
  // With max_retries 3, attempt 3 ends here, while attempt 2 gets a plan numbered 3.
  if (plan.attempt >= config_.max_retries) {
    tracer_.Record(plan.trace_id, Event(TraceEventType::kRetriesExhausted,
                                        StrFormat("Max retries (%lld) reached, giving up",
                                                  LL(config_.max_retries))));
    return std::nullopt;
  }

  ContextPlan next;
  next.task_id = plan.task_id;
  next.query = plan.query;
  next.trace_id = plan.trace_id;
  next.attempt = plan.attempt + 1;  // attempt < max_retries, so no overflow
  // kNone, kToolNotFound, kContextOverflow and values outside the enum take the default expansion.
  switch (outcome.error_type) {
    case ErrorType::kToolMisuse:
      next.strategy = "full_schema";
      UpgradeToFullSchemaLocked(next, plan);
      break;
    case ErrorType::kToolFailed:
      next.strategy = "swapped";
      SwapFailedToolsLocked(plan, outcome.failed_tools);
      break;
    case ErrorType::kNoRelevantTool:
      next.strategy = "broadened";
      BroadenLocked(plan);
      break;
    default:
      next.strategy = "expanded";
      ExpandLocked(plan);
      break;
  }
  next.tokens_used = ToolTokens();
  // Lists every active block after the step, so tools loaded earlier or by other tasks appear too.
  next.tools_loaded = manager_.ActiveBlocks();
  tracer_.Record(next.trace_id, Event(TraceEventType::kPlanAdapted,
                                      StrFormat("Adapted: strategy=%s, tools=%lld, tokens=%lld",
                                                next.strategy.c_str(), LL(next.tools_loaded.size()),
                                                LL(next.tokens_used))));
  return next;
}

void Engine::RecordToolCost(std::string_view tool_id, double cost_usd) {
  ranker_.RecordCost(tool_id, cost_usd);
}

// Re-ranks the query and loads up to expand_step inactive tools; a refused load does not count.
// With initial_tools 1 and expand_step 2, t1 stays and t2 and t3 are added.
void Engine::ExpandLocked(const ContextPlan& prev) {
  int64_t added = 0;
  for (const RankedTool& t : ranker_.Rank(prev.query, manager_)) {
    if (added >= config_.expand_step) break;
    if (manager_.IsActive(t.id)) continue;
    if (manager_.Load(t.id).has_value()) ++added;
  }
}

// Making room for a full schema may evict other tools, including ones just upgraded, so tools_full
// can name ids that are no longer active.
void Engine::UpgradeToFullSchemaLocked(ContextPlan& next, const ContextPlan& prev) {
  std::vector<std::string> upgraded;
  for (const std::string& id : prev.tools_loaded) {
    // Evicts, loads at the full token count and keeps the compressed form, all
    // under the registry's write lock, so concurrent readers never see the
    // compressed form suspended.
    if (manager_.LoadFullSchema(id).has_value()) upgraded.push_back(id);
  }
  next.tools_full = std::move(upgraded);
  tracer_.Record(next.trace_id, Event(TraceEventType::kSchemasUpgraded,
                                      StrFormat("Upgraded %lld tools from compressed → full schema",
                                                LL(next.tools_full.size()))));
}

// Evicts the failed tools, then loads as many replacements as failed has entries, repeats
// included. Failed and already active ids are skipped, and an empty list changes nothing.
void Engine::SwapFailedToolsLocked(const ContextPlan& prev,
                                   const std::vector<std::string>& failed) {
  for (const std::string& id : failed) manager_.Evict(id);
  // The views point into failed, which outlives the set.
  const std::set<std::string_view> failed_ids(failed.begin(), failed.end());
  size_t added = 0;
  for (const RankedTool& t : ranker_.Rank(prev.query, manager_)) {
    if (added >= failed.size()) break;
    if (failed_ids.count(t.id) > 0 || manager_.IsActive(t.id)) continue;
    if (manager_.Load(t.id).has_value()) ++added;
  }
}

// Every registered tool outside the families of the previous plan is a candidate, taken in
// AllBlocks order. A successful Load counts even for an already active tool. With web-search and
// files and expand_step 2, db-query and zip load, while files-list, web-fetch and web-search are
// skipped.
void Engine::BroadenLocked(const ContextPlan& prev) {
  std::set<std::string_view> families;
  for (const std::string& id : prev.tools_loaded) families.insert(Family(id));
  int64_t added = 0;
  for (const auto& [id, block] : manager_.AllBlocks()) {
    if (added >= config_.expand_step) break;
    if (block->type != BlockType::kTool || families.count(Family(id)) > 0) continue;
    if (manager_.Load(id).has_value()) ++added;
  }
}

}  // namespace qor::context
