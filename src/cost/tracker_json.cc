/*
 * Serializes cost records to JSON through json::Writer, one WriteJson overload per struct. The
 * report overload nests the attribution object and an array of step objects. Keys are written in a
 * fixed order. Latencies are converted from nanoseconds to whole milliseconds by truncating
 * division, and the optional members go through the writer's Optional calls.
 */
#include "base/json/writer.h"
#include "cost/tracker.h"

namespace qor::cost {
namespace {

// Uses the same nanoseconds-per-millisecond factor as the tracker's cost_per_ms, so the written
// latency_ms is the divisor used for that value.
constexpr int64_t kNanosPerMilli = 1'000'000;

// The maps are std::map, so keys are written in sorted order, making the output deterministic.
void CostMap(json::Writer& w, std::string_view key, const std::map<std::string, double>& m) {
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.Double(v);
  }
  w.EndObject();
}

}  // namespace

void WriteJson(json::Writer& w, const StepCost& s) {
  w.BeginObject();
  w.Key("step");
  w.Int(s.step);
  w.Key("action");
  w.String(s.action);
  w.OptionalString("tool", s.tool_name);
  w.Key("input_tokens");
  w.Int(s.input_tokens);
  w.Key("output_tokens");
  w.Int(s.output_tokens);
  w.Key("input_cost");
  w.Double(s.input_cost);
  w.Key("output_cost");
  w.Double(s.output_cost);
  w.Key("total_cost");
  w.Double(s.total_cost);
  w.Key("latency_ms");
  // Truncates: 1,999,999 ns is written as 1.
  w.Int(s.latency_ns / kNanosPerMilli);
  w.Key("cost_per_ms");
  w.Double(s.cost_per_ms);
  w.OptionalString("model", s.model);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Attribution& a) {
  w.BeginObject();
  w.OptionalString("user_id", a.user_id);
  w.OptionalString("feature_id", a.feature_id);
  w.OptionalString("session_id", a.session_id);
  w.OptionalString("team_id", a.team_id);
  w.EndObject();
}

void WriteJson(json::Writer& w, const CostReport& r) {
  w.BeginObject();
  w.Key("task_id");
  w.String(r.task_id);
  w.Key("model");
  w.String(r.model);
  w.Key("attribution");
  WriteJson(w, r.attribution);
  w.Key("steps");
  w.BeginArray();
  // Steps are written in the report's recording order.
  for (const StepCost& s : r.steps) WriteJson(w, s);
  w.EndArray();
  w.Key("total_cost");
  w.Double(r.total_cost);
  w.Key("input_cost");
  w.Double(r.input_cost);
  w.Key("output_cost");
  w.Double(r.output_cost);
  w.Key("total_tokens");
  w.Int(r.total_tokens);
  w.Key("total_latency_ms");
  w.Int(r.total_latency_ns / kNanosPerMilli);
  // budget_limit and budget_used_pct stay 0 when Report found no budget; budget_exceeded is always
  // written.
  w.OptionalDouble("budget_limit", r.budget_limit);
  w.OptionalDouble("budget_used_pct", r.budget_used_pct);
  w.Key("budget_exceeded");
  w.Bool(r.budget_exceeded);
  CostMap(w, "cost_by_action", r.cost_by_action);
  CostMap(w, "cost_by_tool", r.cost_by_tool);
  w.EndObject();
}

}  // namespace qor::cost
