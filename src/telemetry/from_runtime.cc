/*
 * Turns a runtime task result into a run record: each priced step of the cost report becomes one
 * decision. Each decision gets that step's routing and, for failed steps, the step's shortened
 * output as its error. A builder does the numbering and totals, with the caller's start time and
 * the clock's completion time.
 */
#include "telemetry/from_runtime.h"

#include <map>
#include <utility>

#include "telemetry/builder.h"

namespace qor::telemetry {

std::string MapDecisionType(std::string_view action) {
  // Only this action is renamed; every other passes through unchanged.
  if (action == "grounding_rejected") return "grounding";
  return std::string(action);
}

namespace {

bool FailedAction(std::string_view action) {
  return action == "error" || action == "tool_call_retry" || action == "retry_exhausted" ||
         action == "timeout" || action == "budget_exceeded";
}

std::string BoundedError(std::string_view text) {
  // Longer text keeps its first kStepErrorLimit characters plus "...", so the result is at most
  // three characters over the limit.
  if (text.size() <= kStepErrorLimit) return std::string(text);
  std::string out(text.substr(0, kStepErrorLimit));
  out += "...";
  return out;
}

}  // namespace

RunResult FromTaskResult(platform::Clock& clock, std::string_view task,
                         const runtime::TaskResult& result, const std::vector<StepRouting>& routing,
                         UnixNanos started_at) {
  Builder builder = NewRun(clock, result.task_id, std::string(task));
  builder.SetStartedAt(started_at);

  // A later entry of the same step (a fallback) replaces an earlier one.
  std::map<int64_t, const StepRouting*> by_step;
  for (const StepRouting& r : routing) by_step[r.step] = &r;

  if (result.cost_report.has_value()) {
    const cost::CostReport& report = *result.cost_report;
    for (size_t i = 0; i < report.steps.size(); ++i) {
      const cost::StepCost& s = report.steps[i];
      DecisionRecord d;
      // The report prices the step records one for one, in order.
      if (FailedAction(s.action) && i < result.steps.size() && result.steps[i].step == s.step &&
          result.steps[i].action == s.action) {
        // The error is taken only when the step record at the same index has the same step and
        // action.
        d.error = BoundedError(result.steps[i].output);
      }
      d.decision_type = MapDecisionType(s.action);
      d.action = s.action;
      d.tool = s.tool_name;
      d.model = report.model;
      if (auto it = by_step.find(s.step); it != by_step.end()) {
        // An empty routed model keeps the report's model; the routing reason is copied either way.
        if (!it->second->model_used.empty()) d.model = it->second->model_used;
        d.routing_reason = it->second->reason;
      }
      d.cost.input_tokens = s.input_tokens;
      d.cost.output_tokens = s.output_tokens;
      d.cost.input_cost = s.input_cost;
      d.cost.output_cost = s.output_cost;
      // A non-zero total given here stops AddDecision from recomputing it.
      d.cost.model_cost = s.total_cost;
      d.cost.tool_cost = 0;
      d.cost.total_cost = s.total_cost;
      // Integer division truncates: 2,999,999 ns gives 2 ms.
      d.latency_ms = s.latency_ns / 1'000'000;
      d.executed = false;
      builder.AddDecision(std::move(d));
    }
  }
  return builder.Finish(result.success, result.success ? "complete" : "error", result.output);
}

}  // namespace qor::telemetry
