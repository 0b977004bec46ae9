#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/stream.h"

// The agent's readable console trace, written only when the agent is verbose.
namespace qor::runtime {

struct VerifyResult;

// Writes the trace lines of one agent run to an output, flushing after each
// write. Built over a null output (verbose off) every operation writes nothing. Percentages are
// fractions times 100 written with "%.0f"; n is the 1-based step number.
class ConsoleTrace {
 public:
  explicit ConsoleTrace(platform::Output* out) : out_(out) {}

  bool enabled() const { return out_ != nullptr; }

  // "\n┌─ QOR Agent: Task %q\n", "│  %s\n", "│\n".
  void Header(std::string_view task_id, std::string_view task);
  void TaskType(std::string_view task_type);
  void Context(int64_t tools_loaded, int64_t tokens, std::string_view strategy);
  void GovernorHints();
  void TestsStripped();
  void PredictedFailure(int64_t n, double risk, std::string_view reason);
  void ForcingStrongModelForPrediction();
  void VeryLowConfidence(int64_t n, double confidence);
  void LowConfidence(int64_t n, double confidence);
  void SelfCorrectionModel(int64_t n);
  void GroundingGate(int64_t n);
  void ReasoningVerified(int64_t n, double confidence);
  void ReasoningVerifyFailed(int64_t n, std::string_view reason);
  // The verification line, the execution lines, one line per check and one
  // per issue.
  void Verification(const VerifyResult& result);
  void SelfCorrecting(int64_t n, double score);
  // "├─ Step %d: COMPLETE — %s\n" with a preview of the answer.
  void Complete(int64_t n, std::string_view answer);
  void RetryExhausted(int64_t n, std::string_view tool, int64_t max_retries);
  void ToolCall(int64_t n, std::string_view tool);
  void ToolFailed(std::string_view error);
  void AdaptedAfterToolFailure(std::string_view strategy, int64_t tools_loaded);
  void ToolVerified(double confidence);
  void ToolLowConfidence();
  void ToolVerifyFailed(std::string_view reason);
  void ToolAcceptedDespiteFailure();
  // "│  ↳ Result: %s\n" with a preview of the tool's result.
  void ToolResult(std::string_view result);
  void Error(int64_t n, std::string_view error);
  void AdaptedAfterError(std::string_view strategy, int64_t tools_loaded, int64_t tokens);
  void Timeout(int64_t n, int64_t timeout_ns);
  void BudgetExceeded(int64_t n, double running_cost, double limit);
  // "│\n" after the loop.
  void EndOfSteps();
  // The closing "└─ Done: ..." line; the time is rounded to the nearest
  // millisecond, a total cost of 0 or less reads "$0 (local model)".
  void Done(int64_t steps, int64_t total_tokens, int64_t total_time_ns, double total_cost);
  // Writes text unchanged (the learning summary).
  void Raw(std::string_view text);

 private:
  void Write(std::string_view text);

  platform::Output* out_;  // not owned; null when verbose is off
};

// A text cut to its first 80 bytes followed by "..." when it is longer.
std::string Preview(std::string_view text);

}  // namespace qor::runtime
