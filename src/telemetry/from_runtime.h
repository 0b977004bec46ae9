#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "runtime/types.h"
#include "telemetry/run_result.h"

namespace qor::telemetry {

// What the model router decided for one model call: the step number it was
// announced, the model it used and why. Filled from the router's decision log.
struct StepRouting {
  int64_t step = 0;
  std::string model_used;
  std::string reason;

  bool operator==(const StepRouting&) const = default;
};

// "grounding_rejected" becomes "grounding"; every other step action stays.
std::string MapDecisionType(std::string_view action);

// The most bytes of a failed step's text that its decision's error carries;
// a longer text is cut there and followed by "...".
inline constexpr size_t kStepErrorLimit = 300;

// The run result of one agent run, started at `started_at` (unix nanoseconds,
// taken before the agent ran): one decision per priced step of the cost
// report (none without a report), each taking its model and routing reason
// from the last routing entry of the same step number (the cost report's model
// label and no reason when there is none), then finished with the result's
// success, "complete" or "error" and output. A decision whose step failed
// ("error", "tool_call_retry", "retry_exhausted", "timeout",
// "budget_exceeded") carries that step record's output, cut to
// kStepErrorLimit bytes, as its error, so the run's errors say why. Sets
// neither the task type nor the providers. Never fails; the clock stamps the
// decisions and the end of the run.
RunResult FromTaskResult(platform::Clock& clock, std::string_view task,
                         const runtime::TaskResult& result, const std::vector<StepRouting>& routing,
                         UnixNanos started_at);

}  // namespace qor::telemetry
