/*
 * Collects a run's decisions and, on Finish, derives its totals and breakdowns from them. The
 * constructor stamps the start from the clock, and AddDecision renumbers and completes each
 * record. Finish stamps completion, wipes every aggregate and rebuilds it in one pass over the
 * stored decisions, so it may be called more than once.
 */
#include "telemetry/builder.h"

#include <utility>

#include "base/arith.h"
#include "base/strings.h"

namespace qor::telemetry {

Builder::Builder(platform::Clock& clock, std::string run_id, std::string task) : clock_(&clock) {
  run_.run_id = std::move(run_id);
  run_.task = std::move(task);
  run_.started_at = clock_->NowUnixNanos();
}

Builder NewRun(platform::Clock& clock, std::string run_id, std::string task) {
  return Builder(clock, std::move(run_id), std::move(task));
}

void Builder::SetTaskType(std::string_view task_type) {
  if (!task_type.empty()) run_.task_type = std::string(task_type);
}

void Builder::SetStartedAt(UnixNanos started_at) { run_.started_at = started_at; }

std::string Builder::AddDecision(DecisionRecord decision) {
  // Incremented before use, so the first decision gets 1. WrappingAdd keeps the counter defined
  // past the int64 maximum.
  seq_ = WrappingAdd(seq_, 1);
  decision.sequence = seq_;
  // Pads to at least three digits: 7 gives "decision_007", and 1000 gives "decision_1000".
  decision.id = StrFormat("decision_%03lld", static_cast<long long>(seq_));
  if (decision.timestamp == 0) decision.timestamp = clock_->NowUnixNanos();
  // Only an exact zero is filled in: model 0.5 plus tool 0.25 gives 0.75, while a given 0.1 stays.
  if (decision.cost.total_cost == 0) {
    decision.cost.total_cost = decision.cost.model_cost + decision.cost.tool_cost;
  }
  std::string id = decision.id;
  // The list stays unset until the first decision, so a run with none keeps decisions absent.
  if (!run_.decisions.has_value()) run_.decisions.emplace();
  run_.decisions->push_back(std::move(decision));
  return id;
}

RunResult Builder::Finish(bool success, std::string_view termination_reason,
                          std::string_view output) {
  run_.success = success;
  run_.termination_reason = std::string(termination_reason);
  run_.output = std::string(output);
  run_.completed_at = clock_->NowUnixNanos();

  // emplace replaces each map with an empty one, so a second Finish recomputes rather than adding
  // to the first one's sums.
  std::map<std::string, double>& by_model = run_.cost_by_model.emplace();
  std::map<std::string, double>& by_tool = run_.cost_by_tool.emplace();
  std::map<std::string, double>& by_action = run_.cost_by_action.emplace();
  std::map<std::string, int64_t>& routing = run_.routing.by_model.emplace();
  run_.cost_by_supervision.clear();
  run_.tools = ToolSummary{};
  run_.supervision = SupervisionSummary{};
  run_.total_tokens = 0;
  run_.total_latency_ms = 0;
  run_.total_cost = 0;
  run_.errors.clear();

  if (run_.decisions.has_value()) {
    for (const DecisionRecord& d : *run_.decisions) {
      const double t = d.cost.total_cost;
      run_.total_tokens =
          WrappingAdd(run_.total_tokens, WrappingAdd(d.cost.input_tokens, d.cost.output_tokens));
      run_.total_latency_ms = WrappingAdd(run_.total_latency_ms, d.latency_ms);
      run_.total_cost += t;
      if (!d.model.empty()) {
        by_model[d.model] += t;
        routing[d.model] += 1;
      }
      if (!d.tool.empty()) {
        by_tool[d.tool] += t;
        run_.tools.calls += 1;
        run_.tools.by_tool[d.tool] += 1;
      }
      // With no action the decision type is the key; when both are empty the cost goes under "".
      by_action[d.action.empty() ? d.decision_type : d.action] += t;
      if (d.supervision.has_value()) {
        run_.supervision.enabled = true;
        const std::string& verdict = d.supervision->verdict;
        // A supervision with an empty verdict turns supervision on but counts toward no verdict,
        // intervention or cost.
        if (!verdict.empty()) {
          if (verdict != "ALLOW") run_.supervision.interventions += 1;
          run_.supervision.by_verdict[verdict] += 1;
          run_.cost_by_supervision[verdict] += t;
        }
      }
      if (!d.error.empty()) run_.errors.push_back(d.error);
    }
  }
  return run_;
}

}  // namespace qor::telemetry
