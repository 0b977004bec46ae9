/*
 * RuntimeMetrics folds each finished run into one MetricsSnapshot guarded by a mutex; Snapshot
 * copies it out, ToolP50 copies one tool's samples and ranks them outside the lock, and WriteJson
 * writes a snapshot's counters.
 */
#include "runtime/metrics.h"

#include <algorithm>

#include "base/arith.h"

namespace qor::runtime {

void WriteJson(json::Writer& w, const MetricsSnapshot& s) {
  w.BeginObject();
  w.Key("tasks_total");
  w.Int(s.tasks_total);
  w.Key("tasks_succeeded");
  w.Int(s.tasks_succeeded);
  w.Key("tasks_failed");
  w.Int(s.tasks_failed);
  w.Key("tool_calls_total");
  w.Int(s.tool_calls_total);
  w.Key("tool_calls_success");
  w.Int(s.tool_calls_success);
  w.Key("tool_calls_failed");
  w.Int(s.tool_calls_failed);
  w.Key("grounding_rejects");
  w.Int(s.grounding_rejects);
  w.Key("param_rejects");
  w.Int(s.param_rejects);
  w.Key("total_tokens");
  w.Int(s.total_tokens);
  w.Key("total_latency_ms");
  w.Int(s.total_latency_ns);
  w.Key("avg_latency_ms");
  w.Int(s.avg_latency_ns);
  w.EndObject();
}

// Step actions are compared exactly, so "Tool_call" or any other action counts nothing.
void RuntimeMetrics::RecordTask(const TaskResult& result) {
  std::lock_guard<std::mutex> lock(mu_);
  ++m_.tasks_total;
  if (result.success) {
    ++m_.tasks_succeeded;
  } else {
    ++m_.tasks_failed;
  }
  // WrappingAdd wraps on overflow, e.g. max + 1 gives min, and the average follows the wrapped
  // total.
  m_.total_tokens = WrappingAdd(m_.total_tokens, result.total_tokens);
  m_.total_latency_ns = WrappingAdd(m_.total_latency_ns, result.total_time_ns);
  if (m_.tasks_total > 0) m_.avg_latency_ns = m_.total_latency_ns / m_.tasks_total;
  for (const StepRecord& step : result.steps) {
    if (step.action == kActionToolCall) {
      ++m_.tool_calls_total;
      ++m_.tool_calls_success;
      // A tool_call with an empty tool name is counted but adds no latency sample.
      if (!step.tool_name.empty()) m_.tool_latencies[step.tool_name].push_back(step.duration_ns);
    } else if (step.action == kActionToolCallRetry) {
      ++m_.tool_calls_total;
      ++m_.tool_calls_failed;
    } else if (step.action == kActionGroundingRejected) {
      ++m_.grounding_rejects;
    }
  }
}

MetricsSnapshot RuntimeMetrics::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return m_;
}

int64_t RuntimeMetrics::ToolP50(std::string_view tool) const {
  std::vector<int64_t> samples;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = m_.tool_latencies.find(std::string(tool));
    if (it == m_.tool_latencies.end() || it->second.empty()) return 0;
    // Copied so nth_element neither reorders the stored samples nor runs under the lock.
    samples = it->second;
  }
  // Lower middle: two samples {7, 3} give mid 0, the smaller value 3.
  size_t mid = (samples.size() - 1) / 2;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(mid),
                   samples.end());
  return samples[mid];
}

std::unique_ptr<RuntimeMetrics> NewRuntimeMetrics() { return std::make_unique<RuntimeMetrics>(); }

}  // namespace qor::runtime
