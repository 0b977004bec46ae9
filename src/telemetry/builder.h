#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "telemetry/run_result.h"

namespace qor::telemetry {

// Builds one run result: NewRun, optionally SetTaskType/SetStartedAt,
// AddDecision once per decision in run order, then Finish. Owned and used by
// one producer on one thread; the clock must outlive the builder.
class Builder {
 public:
  // A run with the given id and task, started now (wall clock, UTC).
  Builder(platform::Clock& clock, std::string run_id, std::string task);

  // A non-empty text replaces the task type; an empty one changes nothing.
  void SetTaskType(std::string_view task_type);
  // Replaces the start time (unix nanoseconds, UTC).
  void SetStartedAt(UnixNanos started_at);

  // Stores a copy of the decision, numbered afresh: sequence = 1, 2, ... and
  // id "decision_%03d"; a zero timestamp becomes now; a total cost of 0
  // becomes model cost + tool cost. Returns the id given.
  std::string AddDecision(DecisionRecord decision);

  // Completes the run now with the given outcome and computes every total
  // and breakdown from the decisions. Returns a copy; the builder keeps its own.
  RunResult Finish(bool success, std::string_view termination_reason, std::string_view output);

 private:
  platform::Clock* clock_;
  RunResult run_;
  int64_t seq_ = 0;
};

// A new builder for a run with the given id and task, started now.
Builder NewRun(platform::Clock& clock, std::string run_id, std::string task);

}  // namespace qor::telemetry
