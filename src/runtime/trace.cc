/*
 * ConsoleTrace prints an agent run as a box-drawn tree: Header opens it with "┌─", each step event
 * adds a "├─" or "│" line, and Done closes it with "└─". Every event formats one line and hands it
 * to Write, which does nothing without an output and flushes after each write, so progress shows
 * at once. Most event methods return early unless enabled(). GovernorHints, TestsStripped,
 * ForcingStrongModelForPrediction, ToolLowConfidence, ToolAcceptedDespiteFailure, EndOfSteps and
 * Raw skip that check and write whenever an output is set. Fractions print as whole percentages
 * and step numbers through Num.
 */
#include "runtime/trace.h"

#include <limits>

#include "base/strings.h"
#include "runtime/verify.h"

namespace qor::runtime {
namespace {

std::string Percent(double fraction) { return StrFormat("%.0f", fraction * 100); }

// The cast matches the %lld specifier whatever type int64_t is on the platform.
std::string Num(int64_t v) { return StrFormat("%lld", static_cast<long long>(v)); }

// Rounds a duration to the nearest millisecond, halves away from zero,
// saturating at the ends of the int64 range.
int64_t RoundToMillis(int64_t ns) {
  constexpr int64_t m = 1'000'000;
  // r is in (-m, m), so r + r cannot overflow. For negative ns, C++ gives a negative remainder,
  // which is made positive before comparing.
  int64_t r = ns % m;
  int64_t out = 0;
  if (ns < 0) {
    r = -r;
    // Example: ns = -1'499'999 gives r = 499'999, below half, so the result is -1'000'000. With ns
    // = -2'500'000, r = 500'000 is a half and rounds away to -3'000'000.
    if (r + r < m) return ns + r;
    if (__builtin_sub_overflow(ns, m - r, &out)) return std::numeric_limits<int64_t>::min();
    return out;
  }
  // Example: 2'400'000 rounds down to 2'000'000, and 2'500'000 rounds up, as a half, to 3'000'000.
  // Overflow near the maximum returns INT64_MAX instead.
  if (r + r < m) return ns - r;
  if (__builtin_add_overflow(ns, m - r, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

std::string_view LevelIcon(std::string_view level) {
  if (level == kLevelTested) return "🧪";
  if (level == kLevelCompiled) return "🔨";
  if (level == kLevelExecuted) return "⚡";
  // Any level other than tested, compiled or executed gets the clipboard icon.
  return "📋";
}

}  // namespace

std::string Preview(std::string_view text) {
  // Text up to 80 bytes is returned whole. Longer text keeps its first 80 bytes plus "...", so at
  // most 83 bytes are printed.
  if (text.size() <= 80) return std::string(text);
  return StrCat({text.substr(0, 80), "..."});
}

void ConsoleTrace::Write(std::string_view text) {
  // Without an output stream every event is silently dropped.
  if (out_ == nullptr) return;
  out_->Write(text);
  out_->Flush();
}

void ConsoleTrace::Header(std::string_view task_id, std::string_view task) {
  if (!enabled()) return;
  Write(StrCat({"\n┌─ QOR Agent: Task ", Quote(task_id), "\n"}));
  Write(StrCat({"│  ", task, "\n"}));
  Write("│\n");
}

void ConsoleTrace::TaskType(std::string_view task_type) {
  if (!enabled()) return;
  Write(StrCat({"├─ Task type: ", task_type, "\n"}));
}

void ConsoleTrace::Context(int64_t tools_loaded, int64_t tokens, std::string_view strategy) {
  if (!enabled()) return;
  Write(StrCat({"├─ Context: loaded ", Num(tools_loaded), " tools (", Num(tokens),
                " tokens) [strategy: ", strategy, "]\n"}));
}

void ConsoleTrace::GovernorHints() {
  Write("├─ Governor: injected experience hints into prompt\n");
}

void ConsoleTrace::TestsStripped() {
  Write("├─ Task decomposition: tests stripped from first generation\n");
}

void ConsoleTrace::PredictedFailure(int64_t n, double risk, std::string_view reason) {
  if (!enabled()) return;
  Write(StrCat(
      {"├─ Step ", Num(n), ": ⚠ PREDICTED FAILURE (risk=", Percent(risk), "%): ", reason, "\n"}));
}

void ConsoleTrace::ForcingStrongModelForPrediction() {
  Write("│  ↳ Forcing strong model due to prediction\n");
}

void ConsoleTrace::VeryLowConfidence(int64_t n, double confidence) {
  if (!enabled()) return;
  Write(StrCat({"├─ Step ", Num(n), ": ⚠ Very low confidence (", Percent(confidence),
                "%) → forcing strong model\n"}));
}

void ConsoleTrace::LowConfidence(int64_t n, double confidence) {
  if (!enabled()) return;
  Write(StrCat({"├─ Step ", Num(n), ": ⚠ Low confidence (", Percent(confidence),
                "%) → preferring strong model\n"}));
}

void ConsoleTrace::SelfCorrectionModel(int64_t n) {
  if (!enabled()) return;
  Write(StrCat({"├─ Step ", Num(n), ": ↻ Using strong model for self-correction\n"}));
}

void ConsoleTrace::GroundingGate(int64_t n) {
  if (!enabled()) return;
  Write(StrCat(
      {"├─ Step ", Num(n), ": GROUNDING GATE — rejecting ungrounded answer, forcing tool use\n"}));
}

void ConsoleTrace::ReasoningVerified(int64_t n, double confidence) {
  if (!enabled()) return;
  Write(StrCat(
      {"├─ Step ", Num(n), ": ✓ Reasoning verified (confidence: ", Percent(confidence), "%)\n"}));
}

void ConsoleTrace::ReasoningVerifyFailed(int64_t n, std::string_view reason) {
  if (!enabled()) return;
  Write(StrCat({"├─ Step ", Num(n), ": ✗ REASONING VERIFY FAILED — ", reason, "\n"}));
}

void ConsoleTrace::Verification(const VerifyResult& result) {
  if (!enabled()) return;
  Write(StrCat({"│  ", LevelIcon(result.level), " Verification: ", result.level,
                " (score: ", Percent(result.score), "%)\n"}));
  // Execution lines appear only when an execution result exists. The compile-failure line also
  // needs a non-empty error, and "Lint clean" needs both a lint run and no issues.
  if (result.exec.has_value()) {
    const CodeExecResult& exec = *result.exec;
    if (exec.compiled) Write("│  ✅ Compiled\n");
    if (exec.ran) Write("│  ✅ Executed\n");
    if (exec.tests_passed) Write("│  ✅ Tests passed\n");
    if (exec.linted && exec.lint_issues.empty()) Write("│  ✅ Lint clean\n");
    if (!exec.compiled && !exec.error.empty()) {
      Write(StrCat({"│  ❌ Compilation failed: ", exec.error, "\n"}));
    }
  }
  // Each check prints a pass or fail mark and its name. The detail is shown in parentheses only
  // when it is non-empty, then the free-form issues follow.
  for (const VerifyCheck& check : result.report.checks) {
    std::string detail = check.detail.empty() ? "" : StrCat({" (", check.detail, ")"});
    Write(StrCat({"│  ", check.passed ? "✔" : "✗", " ", check.name, detail, "\n"}));
  }
  for (const std::string& issue : result.issues) Write(StrCat({"│  ⚠ ", issue, "\n"}));
}

void ConsoleTrace::SelfCorrecting(int64_t n, double score) {
  if (!enabled()) return;
  Write(StrCat({"├─ Step ", Num(n), ": ↻ SELF-CORRECTING — verification score ", Percent(score),
                "% below threshold\n"}));
}

void ConsoleTrace::Complete(int64_t n, std::string_view answer) {
  if (!enabled()) return;
  Write(StrCat({"├─ Step ", Num(n), ": COMPLETE — ", Preview(answer), "\n"}));
}

void ConsoleTrace::RetryExhausted(int64_t n, std::string_view tool, int64_t max_retries) {
  if (!enabled()) return;
  Write(StrCat({"├─ Step ", Num(n), ": RETRY_EXHAUSTED — ", tool, " exceeded ", Num(max_retries),
                " retries, forcing different tool\n"}));
}

void ConsoleTrace::ToolCall(int64_t n, std::string_view tool) {
  if (!enabled()) return;
  Write(StrCat({"├─ Step ", Num(n), ": TOOL_CALL — ", tool, "\n"}));
}

void ConsoleTrace::ToolFailed(std::string_view error) {
  if (!enabled()) return;
  Write(StrCat({"│  ↳ Failed: ", error, "\n"}));
}

void ConsoleTrace::AdaptedAfterToolFailure(std::string_view strategy, int64_t tools_loaded) {
  if (!enabled()) return;
  Write(StrCat({"├─ Adapted: ", strategy, " → ", Num(tools_loaded), " tools\n"}));
}

void ConsoleTrace::ToolVerified(double confidence) {
  if (!enabled()) return;
  Write(StrCat({"│  ↳ ✓ Verified (confidence: ", Percent(confidence), "%)\n"}));
}

void ConsoleTrace::ToolLowConfidence() {
  Write("│  ↳ ⚠ Low confidence — next step will use strong model\n");
}

void ConsoleTrace::ToolVerifyFailed(std::string_view reason) {
  if (!enabled()) return;
  Write(StrCat({"│  ↳ ✗ VERIFY FAILED: ", reason, "\n"}));
}

void ConsoleTrace::ToolAcceptedDespiteFailure() {
  Write("│  ↳ ⚠ Accepting despite failed verification (max escalations reached)\n");
}

void ConsoleTrace::ToolResult(std::string_view result) {
  if (!enabled()) return;
  Write(StrCat({"│  ↳ Result: ", Preview(result), "\n"}));
}

void ConsoleTrace::Error(int64_t n, std::string_view error) {
  if (!enabled()) return;
  Write(StrCat({"├─ Step ", Num(n), ": ERROR — ", error, "\n"}));
}

void ConsoleTrace::AdaptedAfterError(std::string_view strategy, int64_t tools_loaded,
                                     int64_t tokens) {
  if (!enabled()) return;
  Write(StrCat({"├─ Adapted: ", strategy, " → loaded ", Num(tools_loaded), " tools (", Num(tokens),
                " tokens)\n"}));
}

void ConsoleTrace::Timeout(int64_t n, int64_t timeout_ns) {
  if (!enabled()) return;
  // The limit is formatted as given, without the millisecond rounding Done applies.
  Write(StrCat({"├─ Step ", Num(n), ": TIMEOUT — total execution exceeded ",
                FormatDuration(timeout_ns), "\n"}));
}

void ConsoleTrace::BudgetExceeded(int64_t n, double running_cost, double limit) {
  if (!enabled()) return;
  // The running cost shows six decimals and the limit four, so small per-token costs stay visible.
  Write(StrCat({"├─ Step ", Num(n), ": BUDGET EXCEEDED — cost $", StrFormat("%.6f", running_cost),
                " exceeds limit $", StrFormat("%.4f", limit), "\n"}));
}

void ConsoleTrace::EndOfSteps() { Write("│\n"); }

void ConsoleTrace::Done(int64_t steps, int64_t total_tokens, int64_t total_time_ns,
                        double total_cost) {
  if (!enabled()) return;
  // The total time is rounded to the nearest millisecond before formatting, so 1'234'567'890 ns is
  // shown as 1'235 ms.
  std::string head = StrCat({"└─ Done: ", Num(steps), " steps, ", Num(total_tokens), " tokens, ",
                             FormatDuration(RoundToMillis(total_time_ns)), " | Cost: "});
  // Zero or a negative total cost is reported as a local-model run, not as a dollar amount.
  if (total_cost > 0) {
    Write(StrCat({head, "$", StrFormat("%.6f", total_cost), "\n"}));
  } else {
    Write(StrCat({head, "$0 (local model)\n"}));
  }
}

// Writes the text verbatim with no prefix, newline or enabled() check.
void ConsoleTrace::Raw(std::string_view text) { Write(text); }

}  // namespace qor::runtime
