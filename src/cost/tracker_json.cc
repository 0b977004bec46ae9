#include "base/json/writer.h"
#include "cost/tracker.h"

namespace qor::cost {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

void OptString(json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

void OptDouble(json::Writer& w, std::string_view key, double v) {
  if (v == 0) return;  // -0.0 too
  w.Key(key);
  w.Double(v);
}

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
  OptString(w, "tool", s.tool_name);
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
  w.Int(s.latency_ns / kNanosPerMilli);
  w.Key("cost_per_ms");
  w.Double(s.cost_per_ms);
  OptString(w, "model", s.model);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Attribution& a) {
  w.BeginObject();
  OptString(w, "user_id", a.user_id);
  OptString(w, "feature_id", a.feature_id);
  OptString(w, "session_id", a.session_id);
  OptString(w, "team_id", a.team_id);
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
  OptDouble(w, "budget_limit", r.budget_limit);
  OptDouble(w, "budget_used_pct", r.budget_used_pct);
  w.Key("budget_exceeded");
  w.Bool(r.budget_exceeded);
  CostMap(w, "cost_by_action", r.cost_by_action);
  CostMap(w, "cost_by_tool", r.cost_by_tool);
  w.EndObject();
}

}  // namespace qor::cost
