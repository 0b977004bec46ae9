#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "base/result.h"

namespace qor::runtime {

// One call of a tool: recognised by an executor or by the tool-call text
// protocol, completed by a ToolHandler.
struct ToolCall {
  std::string name;
  // Parameters by exact key; numbers inside are doubles.
  std::map<std::string, json::Value> params;
  // The tool's output, written by the handler.
  std::string result;
  // A failure recorded on the call; absent when none.
  std::optional<Error> error;
};

// One answer of a model, owned by the caller once returned.
struct ModelResponse {
  // The answer text exactly as the model produced it.
  std::string text;
  // A tool call the executor already recognised; absent for plain text
  // (the model-service clients never set it).
  std::optional<ToolCall> tool_call;
  // All tokens of the call (input plus output, or the service's own total).
  int64_t tokens_used = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  // Wall time of the call as the executor measured it, in nanoseconds.
  int64_t latency_ns = 0;
};

class StepAwareExecutor;

// Sends one prompt pair to a model. Exactly one of response and error comes back.
class Executor {
 public:
  virtual ~Executor();
  virtual Result<ModelResponse> Execute(std::string_view system, std::string_view user) = 0;
  // This executor as a StepAwareExecutor when it offers SetStep, otherwise null.
  virtual StepAwareExecutor* AsStepAware() { return nullptr; }
};

// An executor that is told the number and type ("tool_call", "complete",
// "retry") of the coming agent step before each Execute.
class StepAwareExecutor : public Executor {
 public:
  ~StepAwareExecutor() override;
  virtual void SetStep(int64_t step, std::string_view step_type) = 0;
  StepAwareExecutor* AsStepAware() override { return this; }
};

// Runs the tool named by a call and writes its output into call.result.
class ToolHandler {
 public:
  virtual ~ToolHandler();
  virtual Status Handle(ToolCall& call) = 0;
};

}  // namespace qor::runtime
