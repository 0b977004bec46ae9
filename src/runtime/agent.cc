/*
 * Runs one task through a step loop of model calls, tool calls and answer checks, and returns a
 * TaskResult with every step priced. Agent::Run builds a fresh RunState for each call. Go prepares
 * a context plan, classifies the task, builds the system prompt and the first user prompt, and
 * then steps until an answer is accepted, the deadline or budget runs out, a model error cannot be
 * adapted around, or max_steps is used up. Before each call, a step-aware executor is told the
 * step type, chosen from confidence, failure prediction, self-correction and the previous action.
 * Each response becomes either a tool call or a final answer, and both can feed back into the
 * conversation, the context plan and the governor hooks.
 */
#include "runtime/agent.h"

#include <unistd.h>

#include <limits>
#include <optional>
#include <utility>

#include "base/arith.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cost/pricing.h"
#include "cost/tracker.h"
#include "runtime/classify.h"
#include "runtime/prompts.h"
#include "runtime/quality.h"
#include "runtime/trace.h"
#include "runtime/verify.h"

namespace qor::runtime {

ExperienceHooks::~ExperienceHooks() = default;
VerifierHooks::~VerifierHooks() = default;

namespace {

// This is the limit passed to TrimToolOutput when a tool's result is quoted back to the model. The
// full result stays in the step record.
constexpr int64_t kToolOutputLimit = 1500;

// FinalAnswer records this output and sends this message when it rejects an answer at the
// grounding gate.
constexpr std::string_view kGroundingRejectedOutput =
    "Answer rejected: tools available but none called successfully";
constexpr std::string_view kGroundingMessage =
    "You MUST call a tool before answering. Do NOT answer from memory. Use one of the available "
    "tools to get real data. Respond with TOOL_CALL: tool_name({\"params\"}).";
// Added to the self-correction prompt for coding tasks only.
constexpr std::string_view kCodingRetrySuffix =
    "\n\nCRITICAL: Return ONLY the complete, corrected code inside a single code block. Ensure all "
    "braces are balanced, all imports are present, and the code compiles without errors. Do NOT "
    "explain — just provide the fixed code.";
// Added to the first prompt of a coding task whose text mentions "test", after the test
// instructions are stripped.
constexpr std::string_view kNoTestsSuffix =
    "\n\nIMPORTANT: Generate ONLY the main code. Do NOT include any test code, do NOT import "
    "\"testing\". Tests will be generated separately.";

// The integer division truncates before the conversion, so 1'999'999 ns becomes 1.0 ms, not
// 1.999999.
double WholeMillis(int64_t ns) { return static_cast<double>(ns / 1'000'000); }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Task types whose final answers must rest on a successful tool call when
// tools are loaded.
bool NeedsGrounding(std::string_view task_type) {
  return task_type != kTaskCoding && task_type != kTaskReasoning &&
         task_type != kTaskSummarization && task_type != kTaskGeneral;
}

// Joins issues with "; ", so {"a", "b"} gives "a; b". An empty list gives an empty string.
std::string JoinIssues(const std::vector<std::string>& issues) {
  std::string out;
  for (size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) out += "; ";
    out += issues[i];
  }
  return out;
}

// The state of one call of Run.
class RunState {
 public:
  // step_aware_ is null when the executor does not support step announcements, which makes every
  // Announce a no-op. The governor hooks are null without a governor. Tracing writes only in
  // verbose runs. config_ is held by reference, so the RunState must not outlive the config it is
  // given.
  RunState(context::Engine& engine, Executor& executor, ToolHandler& tools, CodeExecutor& code,
           platform::Clock& clock, const AgentConfig& config, const Governor* governor,
           EventEmitter* emitter, platform::Output* console)
      : engine_(engine),
        executor_(executor),
        step_aware_(executor.AsStepAware()),
        tools_(tools),
        code_(code),
        clock_(clock),
        config_(config),
        experience_(governor != nullptr ? governor->experience : nullptr),
        verifier_(governor != nullptr ? governor->verifier : nullptr),
        has_governor_(governor != nullptr),
        emitter_(emitter),
        trace_(config.verbose ? console : nullptr),
        tracker_(cost::ModelPricing(config.provider, config.model)) {}

  TaskResult Go(std::string_view task_id, std::string_view task);

 private:
  // Appends a record and prices it at once, at the configured model's price:
  // the model a router picked for the step is not consulted, so routed steps
  // keep one price and the budget test stays independent of routing.
  void Append(StepRecord record) {
    // The tracker reads the record before it is moved into the step list. Every step record is
    // therefore priced, including timeouts, errors and rejected answers.
    tracker_.RecordStep(record.step, record.input_tokens, record.output_tokens, record.action,
                        record.tool_name, record.duration_ns);
    result_.steps.push_back(std::move(record));
  }
  void AddMessage(std::string_view role, std::string content) {
    messages_.push_back(Message{std::string(role), std::move(content)});
  }
  // Only the last announcement before Execute counts, because each one replaces the step the
  // executor will use.
  void Announce(int64_t n, std::string_view step_type) {
    if (step_aware_ != nullptr) step_aware_->SetStep(n, step_type);
  }
  // The system prompt for an adapted plan: no quality rules, no hints.
  void AdoptPlan(context::ContextPlan plan) {
    plan_ = std::move(plan);
    system_prompt_ = BuildSystemPrompt(engine_.manager().Render(), plan_.tools_loaded);
  }
  std::string_view OrdinaryStepType(int64_t step) const;

  // Each returns true when the loop ends.
  bool FinalAnswer(int64_t step, const ModelResponse& response, std::string answer);
  void HandleToolCall(int64_t n, const ModelResponse& response, ToolCall call);
  bool FailedModelCall(int64_t n, const Error& error);

  context::Engine& engine_;
  Executor& executor_;
  StepAwareExecutor* step_aware_;
  ToolHandler& tools_;
  CodeExecutor& code_;
  platform::Clock& clock_;
  const AgentConfig& config_;
  ExperienceHooks* experience_;
  VerifierHooks* verifier_;
  bool has_governor_;
  EventEmitter* emitter_;
  ConsoleTrace trace_;
  cost::Tracker tracker_;

  std::string task_id_;
  std::string task_;
  std::string task_type_;
  TaskResult result_;
  std::vector<Message> messages_;
  std::vector<std::string> tool_data_;  // the "Tool ... returned this data" messages, in order
  std::string first_prompt_;
  std::string system_prompt_;
  context::ContextPlan plan_;
  bool tools_loaded_ = false;
  std::map<std::string, int64_t> tool_failures_;
  bool tool_succeeded_ = false;
  int64_t corrections_ = 0;
  bool correcting_ = false;
  double confidence_ = 1.0;
  int64_t step_start_ = 0;
};

// Picks the step type when no override applies. The first step, or a step with no records, is
// "tool_call". A step after an action ending in "retry" is "retry". A step after a successful tool
// call is "complete", because the model should now answer from the data. Anything else is
// "tool_call".
std::string_view RunState::OrdinaryStepType(int64_t step) const {
  if (step == 0 || result_.steps.empty()) return "tool_call";
  const std::string& last = result_.steps.back().action;
  if (EndsWith(last, "retry")) return "retry";
  if (last == kActionToolCall) return "complete";
  return "tool_call";
}

TaskResult RunState::Go(std::string_view task_id, std::string_view task) {
  const int64_t start = clock_.MonotonicNanos();
  task_id_ = std::string(task_id);
  task_ = std::string(task);
  result_.task_id = task_id_;
  trace_.Header(task_id, task);

  tracker_.SetTaskID(task_id);
  // A limit of zero or less sets no budget, so BudgetExceeded never stops the loop.
  if (config_.budget_limit > 0) tracker_.SetBudget(config_.budget_limit);

  plan_ = engine_.PrepareContext(task_id, task);
  result_.trace_id = plan_.trace_id;

  task_type_ = ClassifyTaskType(task);
  trace_.TaskType(task_type_);
  trace_.Context(static_cast<int64_t>(plan_.tools_loaded.size()), plan_.tokens_used,
                 plan_.strategy);

  // Adapted plans later rebuild this prompt without EnhanceSystemPrompt or the experience hints.
  system_prompt_ = EnhanceSystemPrompt(
      BuildSystemPrompt(engine_.manager().Render(), plan_.tools_loaded), task_type_);
  if (experience_ != nullptr) {
    std::string hints = experience_->ExperienceHints(config_.model);
    if (!hints.empty()) {
      system_prompt_ += hints;
      trace_.GovernorHints();
    }
  }

  first_prompt_ = OptimizePrompt(task, task_type_);
  // The lowercase search matches "test" anywhere, so words that merely contain it also trigger
  // stripping.
  if (task_type_ == kTaskCoding && utf8::ToLower(task).find("test") != std::string::npos) {
    first_prompt_ = StripTestInstructions(first_prompt_) + std::string(kNoTestsSuffix);
    trace_.TestsStripped();
  }

  AddMessage("user", first_prompt_);
  // This is fixed from the initial plan. Plans adapted later do not change whether the grounding
  // gate applies.
  tools_loaded_ = !plan_.tools_loaded.empty();
  // Saturating addition keeps a very large timeout_ns from wrapping the deadline into the past.
  const int64_t deadline = SaturatingAdd(clock_.MonotonicNanos(), config_.timeout_ns);

  // step counts from 0 and drives the loop. n counts from 1 and numbers the step records.
  for (int64_t step = 0; step < config_.max_steps; ++step) {
    const int64_t n = step + 1;
    // The deadline is checked only between steps. A model or tool call already running is not cut
    // short, so a run can end after its deadline.
    if (clock_.MonotonicNanos() > deadline) {
      StepRecord r;
      r.step = n;
      r.action = std::string(kActionTimeout);
      r.output = "execution_limit_exceeded: total timeout " + FormatDuration(config_.timeout_ns);
      Append(std::move(r));
      trace_.Timeout(n, config_.timeout_ns);
      break;
    }
    // The budget is tested against the cost of the steps already appended, so the step that
    // crosses the limit still completes.
    if (tracker_.BudgetExceeded()) {
      double running = tracker_.RunningCost();
      StepRecord r;
      r.step = n;
      r.action = std::string(kActionBudgetExceeded);
      r.output = StrFormat("cost_limit_exceeded: $%.6f >= $%.4f", running, config_.budget_limit);
      Append(std::move(r));
      trace_.BudgetExceeded(n, running, config_.budget_limit);
      break;
    }
    // Tool, error and grounding records measure their duration from here, so their durations
    // include the model call.
    step_start_ = clock_.MonotonicNanos();

    bool forced = false;
    if (experience_ != nullptr) {
      // The prediction always asks about "tool_call", whatever the current step is.
      FailurePrediction p = experience_->PredictFailure(config_.model, "tool_call");
      if (p.predicted) {
        trace_.PredictedFailure(n, p.risk, p.reason);
        // A predicted failure can force the strong path only through a step-aware executor.
        // Otherwise it is only traced.
        if (step_aware_ != nullptr) {
          Announce(n, "retry");
          forced = true;
          trace_.ForcingStrongModelForPrediction();
        }
      }
    }
    // confidence_ changes only in verifier callbacks, so without a governor it stays at 1.0 and
    // this block never announces anything.
    if (has_governor_ && step_aware_ != nullptr) {
      if (confidence_ < 0.4) {
        Announce(n, "retry");
        trace_.VeryLowConfidence(n, confidence_);
      } else if (confidence_ < 0.6) {
        Announce(n, "complete");
        trace_.LowConfidence(n, confidence_);
      }
    }

    std::string user_prompt = BuildPrompt(messages_);
    // Because each announcement replaces the last, precedence is as follows. Self-correction
    // announces "retry". Otherwise a confidence below 0.4 gives "retry", and a confidence in [0.4,
    // 0.6) gives "complete", even over a forced "retry". Otherwise a forced prediction keeps
    // "retry". Otherwise the ordinary type applies.
    if (step_aware_ != nullptr) {
      if (correcting_) {
        Announce(n, "retry");
        trace_.SelfCorrectionModel(n);
      } else if (confidence_ >= 0.6 && !forced) {
        Announce(n, OrdinaryStepType(step));
      }
    }

    Result<ModelResponse> executed = executor_.Execute(system_prompt_, user_prompt);
    if (!executed.has_value()) {
      // A failed model call adds no tokens. It ends the loop only when the engine has no adapted
      // plan to offer.
      if (FailedModelCall(n, executed.error())) break;
      continue;
    }
    ModelResponse response = std::move(executed).value();
    // Wrapping addition keeps a token total that gets too large from being undefined behaviour.
    result_.total_tokens = WrappingAdd(result_.total_tokens, response.tokens_used);

    // A structured tool call on the response takes priority. Only when there is none is the text
    // parsed, and only then can the answer be non-empty.
    std::optional<ToolCall> call = response.tool_call;
    std::string answer;
    if (!call.has_value()) {
      ParsedResponse parsed = ParseResponse(response.text);
      call = std::move(parsed.tool_call);
      answer = std::move(parsed.text);
    }
    if (call.has_value()) {
      HandleToolCall(n, response, std::move(*call));
      continue;
    }
    if (FinalAnswer(step, response, std::move(answer))) break;
  }

  // The closing work below runs however the loop ended: break, continue on the last step, or using
  // up max_steps.
  result_.total_time_ns = clock_.MonotonicNanos() - start;
  if (emitter_ != nullptr) {
    emitter_->EmitTaskComplete(task_, static_cast<int64_t>(result_.steps.size()),
                               tracker_.RunningCost(), result_.total_tokens,
                               WholeMillis(result_.total_time_ns), result_.success, config_.model);
  }
  result_.cost_report = tracker_.Report();
  // Each tool's cost, as priced by the tracker, is reported back to the context engine.
  for (const auto& [tool, cost] : result_.cost_report->cost_by_tool) {
    engine_.RecordToolCost(tool, cost);
  }
  trace_.EndOfSteps();
  trace_.Done(static_cast<int64_t>(result_.steps.size()), result_.total_tokens,
              result_.total_time_ns, result_.cost_report->total_cost);
  return std::move(result_);
}

bool RunState::FinalAnswer(int64_t step, const ModelResponse& response, std::string answer) {
  const int64_t n = step + 1;
  // The gate rejects any answer until some tool call has succeeded. It charges the step's tokens
  // and asks the model to call a tool, and the step still uses up one of max_steps.
  if (tools_loaded_ && !tool_succeeded_ && NeedsGrounding(task_type_)) {
    StepRecord r;
    r.step = n;
    r.action = std::string(kActionGroundingRejected);
    r.output = std::string(kGroundingRejectedOutput);
    r.input_tokens = response.input_tokens;
    r.output_tokens = response.output_tokens;
    r.duration_ns = clock_.MonotonicNanos() - step_start_;
    Append(std::move(r));
    AddMessage("user", std::string(kGroundingMessage));
    trace_.GroundingGate(n);
    return false;
  }

  StepRecord record;
  record.step = n;
  record.action = std::string(kActionComplete);
  record.output = answer;
  record.input_tokens = response.input_tokens;
  record.output_tokens = response.output_tokens;
  // Unlike rejected or tool steps, an accepted answer's duration is the model's reported latency.
  record.duration_ns = response.latency_ns;
  record.strategy = plan_.strategy;

  if (verifier_ != nullptr) {
    GovernorCheck check = verifier_->VerifyAnswer(
        config_.model, response, tools_loaded_ && NeedsGrounding(task_type_), tool_succeeded_);
    confidence_ = check.confidence;
    // A check that passes with a confidence below 0.6 is still recorded as a reasoning failure. A
    // failed check that does not escalate falls through, and the answer is accepted.
    if (check.passed) {
      if (experience_ != nullptr) {
        experience_->RecordOutcome(config_.model,
                                   confidence_ < 0.6 ? "reasoning_failure" : "reasoning_success",
                                   task_type_, "", WholeMillis(response.latency_ns), 0, "");
      }
      trace_.ReasoningVerified(n, confidence_);
    } else {
      if (experience_ != nullptr) {
        experience_->RecordOutcome(config_.model, "reasoning_failure", task_type_, "", 0, 0,
                                   check.issues.empty() ? "reasoning_failed" : check.issues[0]);
      }
      trace_.ReasoningVerifyFailed(n, check.reason);
      // Escalation records the step, asks for a better answer and keeps looping. result_.success
      // is left as it was.
      if (verifier_->ShouldEscalate(task_id_)) {
        record.action = std::string(kActionVerifyEscalate);
        Append(std::move(record));
        AddMessage("user", StrCat({"Your response was rejected by verification (", check.reason,
                                   "). Please provide a more careful, grounded answer."}));
        return false;
      }
    }
  }

  Append(std::move(record));
  // Success is set before quality checks, which may clear it again below.
  result_.success = true;

  const bool coding = task_type_ == kTaskCoding;
  // Coding answers are auto-fixed first, then cleaned with prose after the code dropped, then
  // de-duplicated.
  std::string cleaned = coding ? AutoFixCodeInResponse(answer) : answer;
  QualityConfig quality = DefaultQualityConfig();
  if (coding) quality.drop_prose_after_code = true;
  cleaned = DeduplicateResponse(CleanResponse(cleaned, task_type_, quality));

  VerifyResult verification = VerifyResponse(cleaned, task_type_, code_);
  if (coding) {
    // A failed structural lint fails verification whatever the other checks say, and caps the
    // score at 0.5.
    for (const VerifyCheck& c : verification.report.checks) {
      if (c.name == "structural_lint" && !c.passed) {
        verification.passed = false;
        if (verification.score > 0.5) verification.score = 0.5;
      }
    }
    if (emitter_ != nullptr) {
      bool compiled = verification.exec.has_value() && verification.exec->compiled;
      bool tests = verification.exec.has_value() && verification.exec->tests_passed;
      emitter_->EmitVerification(task_, verification.level, verification.score, compiled, tests);
    }
  }
  trace_.Verification(verification);

  // Self-correction needs at least one step left and fewer than 2 corrections so far. For example,
  // with max_steps 10, a failure at step 9 (n = 10) is reported rather than retried.
  if (!verification.passed && step < config_.max_steps - 1 && corrections_ < 2) {
    trace_.SelfCorrecting(n, verification.score);
    std::string retry = BuildRetryPrompt(cleaned, verification);
    if (coding) retry += kCodingRetrySuffix;
    // The conversation restarts from the first prompt, keeping the data the
    // tools returned (the grounding gate counts them as used), then the
    // correction request.
    messages_.clear();
    AddMessage("user", first_prompt_);
    for (const std::string& data : tool_data_) AddMessage("user", data);
    AddMessage("user", std::move(retry));
    // correcting_ is never cleared in this code, so every later step is announced as "retry".
    result_.success = false;
    result_.output.clear();
    ++corrections_;
    correcting_ = true;
    return false;
  }

  trace_.Complete(n, cleaned);
  // An empty answer answers nothing, whatever its verification said.
  if (utf8::TrimSpace(cleaned).empty()) result_.success = false;
  result_.output = std::move(cleaned);
  // A verification failure with a score of exactly 0 leaves success and output as they are. Any
  // positive score turns the result into a failure with a note, for example a score of 0.45 prints
  // "45%".
  if (verification.score > 0 && !verification.passed) {
    result_.success = false;
    result_.output += "\n\n❌ QOR: Verification failed (score: ";
    result_.output += StrFormat("%.0f%%", verification.score * 100);
    result_.output += "). Issues: ";
    result_.output += JoinIssues(verification.issues);
    result_.output +=
        "\nQOR could not produce verified output for this task. The code above may contain "
        "errors.";
  }
  return true;
}

void RunState::HandleToolCall(int64_t n, const ModelResponse& response, ToolCall call) {
  const std::string name = call.name;
  auto failures = tool_failures_.find(name);
  // Failures are counted per tool name. Once a tool's count reaches max_tool_retries it is refused
  // without being called, so with a limit of 2 the third attempt is refused. A limit of 0 refuses
  // every call.
  const int64_t failed = failures == tool_failures_.end() ? 0 : failures->second;
  if (failed >= config_.max_tool_retries) {
    StepRecord r;
    r.step = n;
    r.action = std::string(kActionRetryExhausted);
    r.tool_name = name;
    r.output = StrCat(
        {"tool ", name, " exceeded retry budget (", std::to_string(config_.max_tool_retries), ")"});
    Append(std::move(r));
    trace_.RetryExhausted(n, name, config_.max_tool_retries);
    AddMessage("user", StrCat({"Tool ", name,
                               " has failed too many times. Use a DIFFERENT tool or explain why "
                               "no tool can answer this."}));
    return;
  }

  trace_.ToolCall(n, name);
  Status handled = tools_.Handle(call);

  StepRecord record;
  record.step = n;
  record.action = std::string(kActionToolCall);
  record.tool_name = name;
  record.input = ParamsText(call.params);
  record.input_tokens = response.input_tokens;
  record.output_tokens = response.output_tokens;
  // The duration runs from the start of the step, so it covers both the model call and the tool.
  record.duration_ns = clock_.MonotonicNanos() - step_start_;
  record.strategy = plan_.strategy;

  std::string query;
  if (auto q = call.params.find("query"); q != call.params.end()) query = PlainText(q->second);
  const double latency_ms = WholeMillis(response.latency_ns);

  // On failure the tool's count rises, the engine may adapt the plan (which replaces the system
  // prompt), and the model is told about the error. The record is appended last, with action
  // "retry" so the next ordinary step type is "retry".
  if (!handled.has_value()) {
    const std::string& message = handled.error().message();
    record.action = std::string(kActionToolCallRetry);
    record.output = message;
    tool_failures_[name] += 1;

    context::AttemptOutcome outcome;
    outcome.success = false;
    outcome.tool_used = name;
    outcome.failed_tools = {name};
    outcome.error_type = ClassifyToolError(handled.error());
    outcome.error_msg = message;
    outcome.tokens_used = response.tokens_used;
    outcome.latency_ns = response.latency_ns;

    if (emitter_ != nullptr) {
      emitter_->EmitToolCall(name, query, false, latency_ms, response.tokens_used, 0, message);
    }
    trace_.ToolFailed(message);
    if (std::optional<context::ContextPlan> next = engine_.AdaptContext(plan_, outcome)) {
      AdoptPlan(std::move(*next));
      trace_.AdaptedAfterToolFailure(plan_.strategy,
                                     static_cast<int64_t>(plan_.tools_loaded.size()));
    }
    AddMessage("assistant", StrCat({"I tried to call ", name, " but it failed: ", message}));
    Append(std::move(record));
    return;
  }

  // The result is read from the call after Handle, and becomes the step's output.
  record.output = call.result;
  if (emitter_ != nullptr) {
    emitter_->EmitToolCall(name, query, true, latency_ms, response.tokens_used, 0, "");
  }

  if (verifier_ != nullptr) {
    GovernorCheck check = verifier_->VerifyToolResult(config_.model, name);
    confidence_ = check.confidence;
    if (check.passed) {
      if (experience_ != nullptr) {
        experience_->RecordOutcome(config_.model,
                                   confidence_ < 0.6 ? "verification_failed" : "tool_call_success",
                                   task_type_, name, latency_ms, 0, "");
      }
      trace_.ToolVerified(confidence_);
      if (confidence_ < 0.6 && step_aware_ != nullptr) trace_.ToolLowConfidence();
    } else {
      if (experience_ != nullptr) {
        experience_->RecordOutcome(config_.model, "verification_failed", task_type_, name, 0, 0,
                                   check.issues.empty() ? "verification_failed" : check.issues[0]);
      }
      trace_.ToolVerifyFailed(check.reason);
      // Escalation drops this result from the conversation but still marks a tool as having
      // succeeded, so the grounding gate will accept the next answer.
      if (verifier_->ShouldEscalate(task_id_)) {
        record.action = std::string(kActionVerifyEscalate);
        Append(std::move(record));
        AddMessage("user",
                   StrCat({"The previous tool call result was rejected by verification (",
                           check.reason, "). Please re-examine and try again more carefully."}));
        tool_succeeded_ = true;
        return;
      }
      trace_.ToolAcceptedDespiteFailure();
    }
  }

  context::AttemptOutcome outcome;
  outcome.success = true;
  outcome.tool_used = name;
  outcome.error_type = context::ErrorType::kNone;
  outcome.tokens_used = response.tokens_used;
  outcome.latency_ns = response.latency_ns;
  (void)engine_.AdaptContext(plan_, outcome);

  trace_.ToolResult(call.result);
  AddMessage("assistant", StrCat({"I called ", name, " and got results."}));
  std::string data = StrCat({"Tool ", name, " returned this data:\n",
                             TrimToolOutput(call.result, kToolOutputLimit),
                             "\n\nUsing ONLY the data above, answer the original question. Do NOT "
                             "make up information."});
  // Kept separately so that self-correction, which clears the messages, can replay every tool
  // result.
  tool_data_.push_back(data);
  AddMessage("user", std::move(data));
  tool_succeeded_ = true;
  Append(std::move(record));
}

// A model error is reported to the engine as a tool failure. With no adapted plan the loop ends.
// With one, the plan is adopted and the next step retries with the same messages under the new
// system prompt.
bool RunState::FailedModelCall(int64_t n, const Error& error) {
  StepRecord r;
  r.step = n;
  r.action = std::string(kActionError);
  r.output = error.message();
  r.duration_ns = clock_.MonotonicNanos() - step_start_;
  Append(std::move(r));
  trace_.Error(n, error.message());

  context::AttemptOutcome outcome;
  outcome.success = false;
  outcome.error_type = context::ErrorType::kToolFailed;
  outcome.error_msg = error.message();
  std::optional<context::ContextPlan> next = engine_.AdaptContext(plan_, outcome);
  if (!next.has_value()) return true;
  AdoptPlan(std::move(*next));
  trace_.AdaptedAfterError(plan_.strategy, static_cast<int64_t>(plan_.tools_loaded.size()),
                           plan_.tokens_used);
  return false;
}

}  // namespace

// The engine, executor, tools, code executor and clock are held by reference and must outlive the
// agent. The config is owned.
Agent::Agent(context::Engine& engine, Executor& executor, ToolHandler& tools, CodeExecutor& code,
             platform::Clock& clock, AgentConfig config)
    : engine_(engine),
      executor_(executor),
      tools_(tools),
      code_(code),
      clock_(clock),
      config_(std::move(config)),
      metrics_(NewRuntimeMetrics()) {}

TaskResult Agent::Run(std::string_view task_id, std::string_view task) {
  // Without a console of its own a verbose run writes to the process's
  // standard output; every trace line is flushed as it is written.
  std::optional<platform::FdOutput> standard_output;
  platform::Output* console = console_;
  // standard_output lives until Run returns, so console stays valid through the whole run. In a
  // verbose run console is never null, which the summary write below relies on.
  if (config_.verbose && console == nullptr) console = &standard_output.emplace(STDOUT_FILENO);

  // Each run has its own state, so nothing from an earlier task carries over except what the
  // engine, executor and hooks keep.
  RunState run(engine_, executor_, tools_, code_, clock_, config_, governor_, emitter_, console);
  TaskResult result = run.Go(task_id, task);
  metrics_->RecordTask(result);
  if (governor_ != nullptr && governor_->verifier != nullptr) {
    // The verifier is told the task has ended after every run, whatever its outcome.
    governor_->verifier->EndTask(task_id);
  }
  if (config_.verbose && governor_ != nullptr && governor_->experience != nullptr) {
    std::string summary = governor_->experience->LearningSummary();
    console->Write(summary);
    console->Flush();
  }
  return result;
}

std::unique_ptr<Agent> NewAgent(context::Engine& engine, Executor& executor, ToolHandler& tools,
                                CodeExecutor& code, platform::Clock& clock, AgentConfig config) {
  return std::make_unique<Agent>(engine, executor, tools, code, clock, std::move(config));
}

}  // namespace qor::runtime
