#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/engine.h"
#include "platform/clock.h"
#include "platform/stream.h"
#include "runtime/code_exec.h"
#include "runtime/events.h"
#include "runtime/metrics.h"
#include "runtime/model_api.h"
#include "runtime/types.h"

namespace qor::runtime {

// Limits and model settings of an agent.
struct AgentConfig {
  int64_t max_steps = 10;               // most model calls of one run
  int64_t max_tool_retries = 3;         // failed calls a tool name may have before it is refused
  int64_t timeout_ns = 30'000'000'000;  // from the start of the loop; tested at each step
  bool verbose = false;                 // writes the console trace
  std::string provider;                 // price of the cost tracker
  std::string model;                    // price of the cost tracker; given to the governor
  double budget_limit = 0;              // dollars per run; 0 or less means none

  bool operator==(const AgentConfig&) const = default;
};

// A governor's verdict on an answer or a tool result.
struct GovernorCheck {
  bool passed = false;
  std::string reason;
  double confidence = 0;  // fraction; below 0.4 and 0.6 the next step prefers the strong model
  std::vector<std::string> issues;

  bool operator==(const GovernorCheck&) const = default;
};

// A governor's forecast for the coming step.
struct FailurePrediction {
  bool predicted = false;
  double risk = 0;  // fraction
  std::string reason;
};

// Hooks that learn from outcomes and advise the loop. Called from the run's thread.
class ExperienceHooks {
 public:
  virtual ~ExperienceHooks();
  // Hints appended to the first system prompt; empty for none.
  virtual std::string ExperienceHints(std::string_view model) = 0;
  // Text written at the end of a verbose run.
  virtual std::string LearningSummary() = 0;
  virtual FailurePrediction PredictFailure(std::string_view model, std::string_view step_type) = 0;
  // `latency_ms` is whole milliseconds; `extra` is always 0.
  virtual void RecordOutcome(std::string_view model, std::string_view outcome,
                             std::string_view task_type, std::string_view tool, double latency_ms,
                             double extra, std::string_view detail) = 0;
};

// Hooks that check answers and tool results. Called from the run's thread.
class VerifierHooks {
 public:
  virtual ~VerifierHooks();
  virtual void EndTask(std::string_view task_id) = 0;
  // Whether a rejected answer or tool result goes back to the model.
  virtual bool ShouldEscalate(std::string_view task_id) = 0;
  virtual GovernorCheck VerifyAnswer(std::string_view model, const ModelResponse& response,
                                     bool tools_expected, bool tool_succeeded) = 0;
  virtual GovernorCheck VerifyToolResult(std::string_view model, std::string_view tool) = 0;
};

// Optional steering of the loop; either hook set may be absent (null). Not owned.
struct Governor {
  ExperienceHooks* experience = nullptr;
  VerifierHooks* verifier = nullptr;
};

// Carries tasks through the step loop: model calls, tool calls answered by the
// tool handler, grounding gate, cleaning, verification and self-correction,
// with every step priced as it is recorded. Used from one thread; the engine,
// executor, tool handler, code executor, clock and any governor, emitter or
// console must outlive the agent.
class Agent {
 public:
  // An agent with fresh run metrics, no governor, no event emitter and no
  // console. `code` executes the code of coding answers during verification.
  Agent(context::Engine& engine, Executor& executor, ToolHandler& tools, CodeExecutor& code,
        platform::Clock& clock, AgentConfig config);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs one task under `task_id`; never fails: every failure becomes a step
  // record and a result always comes back. Only the run metrics carry over
  // from one run to the next.
  TaskResult Run(std::string_view task_id, std::string_view task);

  // Optional links; null removes them.
  void SetGovernor(const Governor* governor) { governor_ = governor; }
  void SetEventEmitter(EventEmitter* emitter) { emitter_ = emitter; }
  // Where the console trace goes when verbose is on; null (the default) means
  // the process's standard output. Nothing is written when verbose is off.
  void SetConsole(platform::Output* console) { console_ = console; }

  RuntimeMetrics& metrics() { return *metrics_; }
  const AgentConfig& config() const { return config_; }

 private:
  context::Engine& engine_;
  Executor& executor_;
  ToolHandler& tools_;
  CodeExecutor& code_;
  platform::Clock& clock_;
  const AgentConfig config_;
  const Governor* governor_ = nullptr;
  std::unique_ptr<RuntimeMetrics> metrics_;
  EventEmitter* emitter_ = nullptr;
  platform::Output* console_ = nullptr;
};

// A new agent as the constructor builds it.
std::unique_ptr<Agent> NewAgent(context::Engine& engine, Executor& executor, ToolHandler& tools,
                                CodeExecutor& code, platform::Clock& clock, AgentConfig config);

}  // namespace qor::runtime
