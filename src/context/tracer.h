#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace qor::context {

// Kind of a trace event.
enum class TraceEventType : int64_t {
  kToolsRanked = 0,
  kToolLoaded = 1,
  kToolEvicted = 2,  // produced by nothing in this system
  kInitialPlan = 3,
  kPlanAdapted = 4,
  kAttemptReported = 5,
  kSchemasUpgraded = 6,
  kTaskCompleted = 7,
  kRetriesExhausted = 8,
};

struct TraceEvent {
  int64_t time = 0;  // unix nanoseconds; set by Tracer::Record
  TraceEventType type = TraceEventType::kToolsRanked;
  std::string message;
  std::string data;

  bool operator==(const TraceEvent&) const = default;
};

struct Trace {
  std::string id;
  std::string task_id;
  std::string query;
  int64_t start_time = 0;          // unix nanoseconds
  std::vector<TraceEvent> events;  // recording order
  int64_t duration_ns = 0;         // never set here

  bool operator==(const Trace&) const = default;
};

// The in-memory trace journal of the planner. Thread-safe (one mutex).
class Tracer {
 public:
  explicit Tracer(platform::Clock& clock);
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Opens a trace "trace-<n>-<task id>", n counting from 1 per tracer, and
  // returns its id; a trace of the same id is replaced.
  std::string StartTrace(std::string_view task_id, std::string_view query);
  // Appends the event, stamped now, to the trace; ignored for an unknown id.
  void Record(std::string_view trace_id, TraceEvent event);
  // A copy of a trace, or absent.
  std::optional<Trace> GetTrace(std::string_view trace_id) const;

 private:
  platform::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Trace, std::less<>> traces_;  // guarded by mu_
  int64_t next_id_ = 0;                               // guarded by mu_
};

}  // namespace qor::context
