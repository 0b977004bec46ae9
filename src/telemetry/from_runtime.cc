#include "telemetry/from_runtime.h"

#include <map>
#include <utility>

#include "telemetry/builder.h"

namespace qor::telemetry {

std::string MapDecisionType(std::string_view action) {
  if (action == "grounding_rejected") return "grounding";
  return std::string(action);
}

RunResult FromTaskResult(platform::Clock& clock, std::string_view task,
                         const runtime::TaskResult& result,
                         const std::vector<StepRouting>& routing) {
  Builder builder = NewRun(clock, result.task_id, std::string(task));

  // A later entry of the same step (a fallback) replaces an earlier one.
  std::map<int64_t, const StepRouting*> by_step;
  for (const StepRouting& r : routing) by_step[r.step] = &r;

  if (result.cost_report.has_value()) {
    const cost::CostReport& report = *result.cost_report;
    for (const cost::StepCost& s : report.steps) {
      DecisionRecord d;
      d.decision_type = MapDecisionType(s.action);
      d.action = s.action;
      d.tool = s.tool_name;
      d.model = report.model;
      if (auto it = by_step.find(s.step); it != by_step.end()) {
        if (!it->second->model_used.empty()) d.model = it->second->model_used;
        d.routing_reason = it->second->reason;
      }
      d.cost.input_tokens = s.input_tokens;
      d.cost.output_tokens = s.output_tokens;
      d.cost.input_cost = s.input_cost;
      d.cost.output_cost = s.output_cost;
      d.cost.model_cost = s.total_cost;
      d.cost.tool_cost = 0;
      d.cost.total_cost = s.total_cost;
      d.latency_ms = s.latency_ns / 1'000'000;
      d.executed = false;
      builder.AddDecision(std::move(d));
    }
  }
  return builder.Finish(result.success, result.success ? "complete" : "error", result.output);
}

}  // namespace qor::telemetry
