/*
 * Writes the telemetry records as JSON through json::Writer, in declared member order. The helpers
 * handle three kinds of member. Required members are always written. Nullable maps are written as
 * null when the std::optional is empty and as {} when present but empty. Optional members are left
 * out when empty. Every time member goes through FormatTime, so the zero time has its own fixed
 * text. The DecisionRecord writer nests the Cost, Verification and Supervision writers, and the
 * RunResult writer nests the decisions and the three summaries.
 */
#include "base/strings.h"
#include "telemetry/run_result.h"

namespace qor::telemetry {
namespace {

void Time(json::Writer& w, std::string_view key, UnixNanos t) {
  w.Key(key);
  w.String(FormatTime(t));
}

// These overloads pick the writer call by the map's value type, so one Map template serves double,
// int64_t and string maps.
void MapValue(json::Writer& w, double v) { w.Double(v); }
void MapValue(json::Writer& w, int64_t v) { w.Int(v); }
void MapValue(json::Writer& w, const std::string& v) { w.String(v); }

// Keys come out in std::map order, which is ascending by byte.
template <typename V>
void Map(json::Writer& w, const std::map<std::string, V>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    MapValue(w, v);
  }
  w.EndObject();
}

// A non-optional map: null when absent, {} when empty.
template <typename V>
void NullableMap(json::Writer& w, std::string_view key,
                 const std::optional<std::map<std::string, V>>& m) {
  w.Key(key);
  if (m.has_value()) {
    Map(w, *m);
  } else {
    w.Null();
  }
}

// An empty map leaves out both the key and the value, so the check must come before w.Key.
template <typename V>
void OptMap(json::Writer& w, std::string_view key, const std::map<std::string, V>& m) {
  if (m.empty()) return;
  w.Key(key);
  Map(w, m);
}

void OptStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

std::string FormatTime(UnixNanos t) {
  // 0 means "no time", so it is written as the fixed zero-time text instead of going to
  // FormatRfc3339.
  if (t == 0) return "0001-01-01T00:00:00Z";
  return FormatRfc3339(t);
}

void WriteJson(json::Writer& w, const Cost& c) {
  w.BeginObject();
  w.Key("input_tokens");
  w.Int(c.input_tokens);
  w.Key("output_tokens");
  w.Int(c.output_tokens);
  w.Key("input_cost");
  w.Double(c.input_cost);
  w.Key("output_cost");
  w.Double(c.output_cost);
  w.Key("model_cost");
  w.Double(c.model_cost);
  // tool_cost is the one optional cost member. The tests show that it is left out at 0 and at
  // -0.0.
  w.OptionalDouble("tool_cost", c.tool_cost);
  w.Key("total_cost");
  w.Double(c.total_cost);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Verification& v) {
  w.BeginObject();
  w.OptionalString("method", v.method);
  // passed, score and confidence are written whenever they are set, even when false or 0.
  if (v.passed.has_value()) {
    w.Key("passed");
    w.Bool(*v.passed);
  }
  if (v.score.has_value()) {
    w.Key("score");
    w.Double(*v.score);
  }
  if (v.confidence.has_value()) {
    w.Key("confidence");
    w.Double(*v.confidence);
  }
  OptStrings(w, "issues", v.issues);
  w.EndObject();
}

void WriteJson(json::Writer& w, const DecisionRecord& d) {
  w.BeginObject();
  w.Key("id");
  w.String(d.id);
  w.Key("sequence");
  w.Int(d.sequence);
  Time(w, "timestamp", d.timestamp);
  w.Key("decision_type");
  w.String(d.decision_type);
  w.OptionalString("action", d.action);
  w.OptionalString("agent_id", d.agent_id);
  w.OptionalString("model", d.model);
  w.OptionalString("routing_reason", d.routing_reason);
  w.OptionalString("tool", d.tool);
  w.OptionalString("tool_args_ref", d.tool_args_ref);
  w.Key("cost");
  WriteJson(w, d.cost);
  w.Key("latency_ms");
  w.Int(d.latency_ms);
  if (d.verification.has_value()) {
    w.Key("verification");
    WriteJson(w, *d.verification);
  }
  if (d.supervision.has_value()) {
    w.Key("supervision");
    WriteJson(w, *d.supervision);
  }
  w.OptionalString("outcome", d.outcome);
  w.OptionalString("error", d.error);
  w.Key("executed");
  w.Bool(d.executed);
  w.EndObject();
}

void WriteJson(json::Writer& w, const SupervisionSummary& s) {
  w.BeginObject();
  w.Key("enabled");
  w.Bool(s.enabled);
  w.Key("interventions");
  w.Int(s.interventions);
  OptMap(w, "by_verdict", s.by_verdict);
  w.EndObject();
}

void WriteJson(json::Writer& w, const RoutingSummary& r) {
  w.BeginObject();
  NullableMap(w, "by_model", r.by_model);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ToolSummary& t) {
  w.BeginObject();
  w.Key("calls");
  w.Int(t.calls);
  OptMap(w, "by_tool", t.by_tool);
  w.EndObject();
}

void WriteJson(json::Writer& w, const RunResult& r) {
  w.BeginObject();
  w.Key("run_id");
  w.String(r.run_id);
  w.Key("task");
  w.String(r.task);
  w.OptionalString("task_type", r.task_type);
  Time(w, "started_at", r.started_at);
  Time(w, "completed_at", r.completed_at);
  w.Key("success");
  w.Bool(r.success);
  w.OptionalString("termination_reason", r.termination_reason);
  w.OptionalString("output", r.output);
  // Decisions are written as null when absent and as [] when present but empty.
  w.Key("decisions");
  if (r.decisions.has_value()) {
    w.BeginArray();
    for (const DecisionRecord& d : *r.decisions) WriteJson(w, d);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("total_tokens");
  w.Int(r.total_tokens);
  w.Key("total_latency_ms");
  w.Int(r.total_latency_ms);
  w.Key("total_cost");
  w.Double(r.total_cost);
  NullableMap(w, "cost_by_model", r.cost_by_model);
  NullableMap(w, "cost_by_tool", r.cost_by_tool);
  NullableMap(w, "cost_by_action", r.cost_by_action);
  // cost_by_supervision, providers and errors are left out entirely when empty, unlike the three
  // cost_by_* maps, which are written as null.
  OptMap(w, "cost_by_supervision", r.cost_by_supervision);
  w.Key("supervision");
  WriteJson(w, r.supervision);
  w.Key("routing");
  WriteJson(w, r.routing);
  w.Key("tools");
  WriteJson(w, r.tools);
  OptMap(w, "providers", r.providers);
  OptStrings(w, "errors", r.errors);
  w.EndObject();
}

}  // namespace qor::telemetry
