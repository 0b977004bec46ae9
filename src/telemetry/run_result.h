#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/writer.h"
#include "telemetry/supervision.h"

namespace qor::telemetry {

// A point in time as nanoseconds since the unix epoch, UTC. 0 is the zero
// time ("no time"), written as "0001-01-01T00:00:00Z".
using UnixNanos = int64_t;

// The kind of a decision; the producer chooses it and any text passes through.
using DecisionType = std::string;
inline constexpr std::string_view kDecisionToolCall = "tool_call";
inline constexpr std::string_view kDecisionComplete = "complete";
inline constexpr std::string_view kDecisionRetry = "retry";
inline constexpr std::string_view kDecisionGrounding = "grounding";
inline constexpr std::string_view kDecisionSupervision = "supervision";

// The cost of one decision, dollars; tool_cost is optional in JSON.
struct Cost {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  double input_cost = 0;
  double output_cost = 0;
  double model_cost = 0;
  double tool_cost = 0;
  double total_cost = 0;

  bool operator==(const Cost&) const = default;
};

// The verification of one decision; every member optional, present
// references written even when false or 0.
struct Verification {
  std::string method;
  std::optional<bool> passed;
  std::optional<double> score;
  std::optional<double> confidence;
  std::vector<std::string> issues;

  bool operator==(const Verification&) const = default;
};

// One decision of a run.
struct DecisionRecord {
  std::string id;
  int64_t sequence = 0;
  UnixNanos timestamp = 0;
  DecisionType decision_type;
  std::string action;          // optional
  std::string agent_id;        // optional
  std::string model;           // optional
  std::string routing_reason;  // optional
  std::string tool;            // optional
  std::string tool_args_ref;   // optional: JSON text of the redacted tool arguments
  Cost cost;
  int64_t latency_ms = 0;
  std::optional<Verification> verification;
  std::optional<Supervision> supervision;
  std::string outcome;  // optional
  std::string error;    // optional
  bool executed = false;

  bool operator==(const DecisionRecord&) const = default;
};

struct SupervisionSummary {
  bool enabled = false;
  int64_t interventions = 0;
  std::map<std::string, int64_t> by_verdict;  // optional

  bool operator==(const SupervisionSummary&) const = default;
};

struct RoutingSummary {
  std::optional<std::map<std::string, int64_t>> by_model;  // null when absent

  bool operator==(const RoutingSummary&) const = default;
};

struct ToolSummary {
  int64_t calls = 0;
  std::map<std::string, int64_t> by_tool;  // optional

  bool operator==(const ToolSummary&) const = default;
};

// The document describing a whole run. Non-optional lists and maps are
// std::optional: absent is written as null, present but empty as [] or {}.
struct RunResult {
  std::string run_id;
  std::string task;
  std::string task_type;  // optional
  UnixNanos started_at = 0;
  UnixNanos completed_at = 0;
  bool success = false;
  std::string termination_reason;  // optional
  std::string output;              // optional
  std::optional<std::vector<DecisionRecord>> decisions;
  int64_t total_tokens = 0;
  int64_t total_latency_ms = 0;
  double total_cost = 0;
  std::optional<std::map<std::string, double>> cost_by_model;
  std::optional<std::map<std::string, double>> cost_by_tool;
  std::optional<std::map<std::string, double>> cost_by_action;
  std::map<std::string, double> cost_by_supervision;  // optional, keyed by verdict
  SupervisionSummary supervision;
  RoutingSummary routing;
  ToolSummary tools;
  std::map<std::string, std::string> providers;  // optional
  std::vector<std::string> errors;               // optional

  bool operator==(const RunResult&) const = default;
};

// A time member: RFC 3339 in UTC with up to nine fraction digits, trailing
// zeros and a bare point dropped; the zero time as "0001-01-01T00:00:00Z".
std::string FormatTime(UnixNanos t);

// JSON forms: declared member order, optional members left out when empty,
// time members always written. Use json::Marshal(run, indent) to encode; it
// fails only on a non-finite double.
void WriteJson(json::Writer& w, const Cost& c);
void WriteJson(json::Writer& w, const Verification& v);
void WriteJson(json::Writer& w, const DecisionRecord& d);
void WriteJson(json::Writer& w, const SupervisionSummary& s);
void WriteJson(json::Writer& w, const RoutingSummary& r);
void WriteJson(json::Writer& w, const ToolSummary& t);
void WriteJson(json::Writer& w, const RunResult& r);

}  // namespace qor::telemetry
