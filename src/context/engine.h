#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/error_type.h"
#include "context/manager.h"
#include "context/ranker.h"
#include "context/tracer.h"

namespace qor::context {

// The outcome of one attempt, as the agent reports it.
struct AttemptOutcome {
  bool success = false;
  std::string tool_used;                  // the tool whose call succeeded; empty when none
  std::vector<std::string> failed_tools;  // tools whose calls failed
  ErrorType error_type = ErrorType::kNone;
  std::string error_msg;
  int64_t tokens_used = 0;  // tokens of the model call; carried, not read
  int64_t latency_ns = 0;   // credited to tool_used on success

  bool operator==(const AttemptOutcome&) const = default;
};

// The context chosen for one attempt of a task.
struct ContextPlan {
  std::string task_id;
  std::string query;
  int64_t attempt = 0;                    // 1 for the first plan
  std::vector<std::string> tools_loaded;  // tool ids in the context
  std::vector<std::string> tools_full;    // ids re-loaded with their full schema
  int64_t tokens_used = 0;                // the registry's tool usage after planning
  std::string strategy;  // "minimal", "expanded", "full_schema", "swapped", "broadened"
  std::string trace_id;

  bool operator==(const ContextPlan&) const = default;
};

struct EngineConfig {
  int64_t initial_tools = 0;
  int64_t expand_step = 0;
  int64_t max_retries = 0;
  bool compress_first = false;
  bool validate_compression = false;  // read by nothing

  bool operator==(const EngineConfig&) const = default;
};

// 3, 3, 3, true, true.
constexpr EngineConfig DefaultEngineConfig() { return EngineConfig{3, 3, 3, true, true}; }

// One-line summary of a ranking for the trace: up to five entries
// "id(score [r=.. s=.. c=.. p=..])" joined by ", ", then " +N more";
// "no candidates" when empty. `token_cost_weight` scales the cost impact shown.
std::string FormatRankedTools(const std::vector<RankedTool>& ranking, double token_cost_weight);

// The adaptive planner: the first context plan of a task and a new plan after
// each failed attempt. Thread-safe; lock order engine -> ranker -> registry and
// engine -> tracer. The registry, tracer and ranker must outlive the engine.
class Engine {
 public:
  Engine(Manager& manager, Tracer& tracer, ToolRanker& ranker,
         EngineConfig config = DefaultEngineConfig());
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens the task's trace, ranks the tools for the query and loads the best
  // config.initial_tools of them. Never fails; the plan may hold no tools.
  ContextPlan PrepareContext(std::string_view task_id, std::string_view query);
  // Feeds the outcome into the tool statistics and returns the next plan, or
  // absent when the attempt succeeded or plan.attempt >= config.max_retries.
  std::optional<ContextPlan> AdaptContext(const ContextPlan& plan, const AttemptOutcome& outcome);
  // The block registry (for Render). Takes no engine lock.
  Manager& manager() { return manager_; }
  // Averages a tool's dollar cost into its statistics. Takes no engine lock.
  void RecordToolCost(std::string_view tool_id, double cost_usd);
  const EngineConfig& config() const { return config_; }

 private:
  void ExpandLocked(const ContextPlan& prev);
  void UpgradeToFullSchemaLocked(ContextPlan& next, const ContextPlan& prev);
  void SwapFailedToolsLocked(const ContextPlan& prev, const std::vector<std::string>& failed);
  void BroadenLocked(const ContextPlan& prev);
  int64_t ToolTokens() const;

  std::mutex mu_;  // held for a whole planning step
  Manager& manager_;
  Tracer& tracer_;
  ToolRanker& ranker_;
  const EngineConfig config_;
};

}  // namespace qor::context
