#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/code_exec.h"

namespace qor::runtime {

// Levels of VerifyResult::level, from the least to the most verified.
inline constexpr std::string_view kLevelHeuristic = "heuristic";
inline constexpr std::string_view kLevelStructural = "structural";
inline constexpr std::string_view kLevelCompiled = "compiled";
inline constexpr std::string_view kLevelExecuted = "executed";
inline constexpr std::string_view kLevelTested = "tested";

// One named check of a verification.
struct VerifyCheck {
  std::string name;
  bool passed = false;
  std::string detail;  // empty when the check has none

  bool operator==(const VerifyCheck&) const = default;
};

// The checks of one verification, in the order they ran.
struct VerifyReport {
  std::vector<VerifyCheck> checks;

  bool operator==(const VerifyReport&) const = default;
};

// The verdict on one final answer.
struct VerifyResult {
  bool passed = false;
  double score = 0;                    // 0 to 1; passes from 0.6
  std::string level;                   // one of the kLevel* values
  std::vector<std::string> issues;     // in the order found
  std::string retry_hint;              // empty when none
  std::optional<CodeExecResult> exec;  // coding answers whose main block was executed
  VerifyReport report;                 // always present, fresh per verification

  bool operator==(const VerifyResult&) const = default;
};

// One fenced code block of an answer.
struct CodeBlock {
  std::string language;  // fence word lower-cased, or detected when absent
  std::string code;      // trimmed

  bool operator==(const CodeBlock&) const = default;
};

// Judges a cleaned final answer by task type ("coding", "ranking",
// "reasoning", "summarization"; anything else is general). Never fails.
// `executor` runs the main code block of coding answers.
VerifyResult VerifyResponse(std::string_view response, std::string_view task_type,
                            CodeExecutor& executor);

// The correction prompt for a failed answer; `response` is not used.
std::string BuildRetryPrompt(std::string_view response, const VerifyResult& result);

// The verifiers by task type. A coding answer whose program failed, crashed or
// timed out when run scores below the pass mark; one the machine could not
// execute (CodeExecResult::not_executed) is judged as code that was not
// executed, the reason in the failed check "execution", and nothing asks the
// model to change it.
VerifyResult VerifyCodeResponse(std::string_view response, CodeExecutor& executor);
VerifyResult VerifyRankingResponse(std::string_view response);
VerifyResult VerifyReasoningResponse(std::string_view response);
VerifyResult VerifySummaryResponse(std::string_view response);
VerifyResult VerifyGeneralResponse(std::string_view response);

// Fenced code blocks of an answer, in order; blocks with empty code dropped.
std::vector<CodeBlock> ExtractCodeBlocks(std::string_view answer);

// "go", "python", "javascript", "java", "rust", "c" or "unknown".
std::string DetectCodeLanguage(std::string_view code);

// Structural faults of code (unbalanced braces, dangling operator, orphan
// braces, placeholders, language rules), in order.
std::vector<std::string> StructuralLint(std::string_view language, std::string_view code);

// Style violations (comment density, filler comments, unused Go imports).
std::vector<std::string> EnforceConstraints(std::string_view language, std::string_view code);

}  // namespace qor::runtime
