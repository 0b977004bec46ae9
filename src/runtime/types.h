#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cost/tracker.h"

// The vocabulary and records of one agent run: task types, step actions, the
// step record appended for every step and the result a run returns.
namespace qor::runtime {

// Task types, compared exactly wherever they are tested.
inline constexpr std::string_view kTaskMultiStep = "multi_step";
inline constexpr std::string_view kTaskRanking = "ranking";
inline constexpr std::string_view kTaskCoding = "coding";
inline constexpr std::string_view kTaskSummarization = "summarization";
inline constexpr std::string_view kTaskReasoning = "reasoning";
inline constexpr std::string_view kTaskRetrieval = "retrieval";
inline constexpr std::string_view kTaskGeneral = "general";

// Step actions (StepRecord::action).
inline constexpr std::string_view kActionToolCall = "tool_call";
inline constexpr std::string_view kActionToolCallRetry = "tool_call_retry";
inline constexpr std::string_view kActionRetryExhausted = "retry_exhausted";
inline constexpr std::string_view kActionGroundingRejected = "grounding_rejected";
inline constexpr std::string_view kActionComplete = "complete";
inline constexpr std::string_view kActionVerifyEscalate = "verify_escalate";
inline constexpr std::string_view kActionError = "error";
inline constexpr std::string_view kActionTimeout = "timeout";
inline constexpr std::string_view kActionBudgetExceeded = "budget_exceeded";

// One step of a run; created by value and never changed once appended.
struct StepRecord {
  int64_t step = 0;       // 1-based step number
  std::string action;     // one of the step actions above
  std::string tool_name;  // empty when the step called no tool
  std::string input;      // a made tool call's parameters as text ("map[k:v]")
  std::string output;     // tool result, error text, answer or fixed text
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t duration_ns = 0;  // time taken by the step, nanoseconds
  std::string strategy;     // context strategy of the plan in force, or empty

  bool operator==(const StepRecord&) const = default;
};

// The outcome of one run, owned by the caller of the agent's Run.
struct TaskResult {
  std::string task_id;
  bool success = false;
  std::string output;             // accepted answer (maybe with a trailer); empty otherwise
  std::vector<StepRecord> steps;  // in the order taken; empty when none
  int64_t total_tokens = 0;       // tokens of every successful model call
  int64_t total_time_ns = 0;      // wall time of the whole run
  std::string trace_id;           // the context engine's trace of the run
  std::optional<cost::CostReport> cost_report;  // set when the run ends

  bool operator==(const TaskResult&) const = default;
};

}  // namespace qor::runtime
