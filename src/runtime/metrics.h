#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/writer.h"
#include "runtime/types.h"

namespace qor::runtime {

// A copy of the run metrics' counters taken under their lock.
struct MetricsSnapshot {
  int64_t tasks_total = 0;
  int64_t tasks_succeeded = 0;
  int64_t tasks_failed = 0;
  int64_t tool_calls_total = 0;
  int64_t tool_calls_success = 0;
  int64_t tool_calls_failed = 0;
  int64_t grounding_rejects = 0;
  int64_t param_rejects = 0;     // nothing counts it
  int64_t total_tokens = 0;      // wrapping sum of the runs' total tokens
  int64_t total_latency_ns = 0;  // wrapping sum of the runs' total times
  int64_t avg_latency_ns = 0;    // total latency / tasks, truncated
  // Duration of every "tool_call" step per tool, in the order recorded.
  std::map<std::string, std::vector<int64_t>> tool_latencies;

  bool operator==(const MetricsSnapshot&) const = default;
};

// JSON form: "tasks_total", "tasks_succeeded", "tasks_failed", "tool_calls_total",
// "tool_calls_success", "tool_calls_failed", "grounding_rejects", "param_rejects",
// "total_tokens", "total_latency_ms", "avg_latency_ms" (the last two hold
// nanosecond counts); the tool latencies are not written.
void WriteJson(json::Writer& w, const MetricsSnapshot& s);

// Counters over all runs of one agent. Every operation takes the metrics'
// own lock; safe to share between threads.
class RuntimeMetrics {
 public:
  RuntimeMetrics() = default;
  RuntimeMetrics(const RuntimeMetrics&) = delete;
  RuntimeMetrics& operator=(const RuntimeMetrics&) = delete;

  // Adds one finished run: task, token and latency counters, and per step
  // "tool_call", "tool_call_retry" and "grounding_rejected" counts.
  void RecordTask(const TaskResult& result);
  MetricsSnapshot Snapshot() const;
  // The median "tool_call" duration of a tool in nanoseconds (the lower
  // middle of an even count); 0 for a tool without samples.
  int64_t ToolP50(std::string_view tool) const;

 private:
  mutable std::mutex mu_;
  MetricsSnapshot m_;  // guarded by mu_
};

// New metrics: every counter 0, no tool latencies.
std::unique_ptr<RuntimeMetrics> NewRuntimeMetrics();

}  // namespace qor::runtime
