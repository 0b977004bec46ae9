/*
 * Checks the exact text that ConsoleTrace writes by capturing it in a platform::StringOutput and
 * comparing the whole string. A trace built over a null output must accept every call and write
 * nothing. Each step line's glyphs, percent rounding and durations are pinned down. Table cases
 * cover the verification block for each level and the closing Done line, including rounding and
 * int64 extremes. A last test shows that Preview cuts by bytes.
 */
#include "runtime/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/verify.h"

namespace qor::runtime {
namespace {

TEST(ConsoleTraceTest, OffWritesNothing) {
  // With a null output enabled() is false and every call below must return without writing or
  // crashing.
  ConsoleTrace t(nullptr);
  EXPECT_FALSE(t.enabled());
  t.Header("id", "task");
  t.GovernorHints();
  t.EndOfSteps();
  t.Done(1, 2, 3, 0);
  t.Raw("x");
  // A default VerifyResult has no execution record, so Verification has only the level line to
  // skip.
  VerifyResult r;
  t.Verification(r);  // nothing to observe but no crash
}

TEST(ConsoleTraceTest, StepLines) {
  // Every write lands in one string, so a single EXPECT_EQ covers the order and the exact bytes of
  // all lines.
  platform::StringOutput out;
  ConsoleTrace t(&out);
  // The id holds a quote and a newline; the header quotes the id and escapes both, while the task
  // text on the next line is written verbatim.
  t.Header("qor-\"run\"\n", "Find repos");
  t.TaskType("ranking");
  t.Context(1, 42, "minimal");
  t.GovernorHints();
  t.TestsStripped();
  // Fractions print through "%.0f" of the value times 100: 0.625 reads "62%" here and 0.995 reads
  // "100%" further down.
  t.PredictedFailure(1, 0.625, "flaky");
  t.ForcingStrongModelForPrediction();
  t.VeryLowConfidence(2, 0.35);
  t.LowConfidence(2, 0.5);
  t.SelfCorrectionModel(3);
  t.GroundingGate(3);
  t.ReasoningVerified(4, 0.995);
  t.ReasoningVerifyFailed(4, "vague");
  t.SelfCorrecting(4, 0.45);
  t.Complete(5, "done");
  t.RetryExhausted(6, "search", 3);
  t.ToolCall(6, "search");
  t.ToolFailed("HTTP 500");
  t.AdaptedAfterToolFailure("expanded", 4);
  t.ToolVerified(0.8);
  t.ToolLowConfidence();
  t.ToolVerifyFailed("bad data");
  t.ToolAcceptedDespiteFailure();
  t.ToolResult("[{}]");
  t.Error(7, "model down");
  t.AdaptedAfterError("swapped", 2, 300);
  // Nanoseconds are shown as seconds: 30'000'000'000 reads "30s", and a zero timeout reads "0s".
  t.Timeout(8, 30'000'000'000);
  t.Timeout(8, 0);
  // The running cost prints with six decimals ("$0.002100") and the limit with four ("$0.0010").
  t.BudgetExceeded(9, 0.0021, 0.001);
  t.EndOfSteps();
  EXPECT_EQ(out.str(),
            "\n┌─ QOR Agent: Task \"qor-\\\"run\\\"\\n\"\n"
            "│  Find repos\n"
            "│\n"
            "├─ Task type: ranking\n"
            "├─ Context: loaded 1 tools (42 tokens) [strategy: minimal]\n"
            "├─ Governor: injected experience hints into prompt\n"
            "├─ Task decomposition: tests stripped from first generation\n"
            "├─ Step 1: ⚠ PREDICTED FAILURE (risk=62%): flaky\n"
            "│  ↳ Forcing strong model due to prediction\n"
            "├─ Step 2: ⚠ Very low confidence (35%) → forcing strong model\n"
            "├─ Step 2: ⚠ Low confidence (50%) → preferring strong model\n"
            "├─ Step 3: ↻ Using strong model for self-correction\n"
            "├─ Step 3: GROUNDING GATE — rejecting ungrounded answer, forcing tool use\n"
            "├─ Step 4: ✓ Reasoning verified (confidence: 100%)\n"
            "├─ Step 4: ✗ REASONING VERIFY FAILED — vague\n"
            "├─ Step 4: ↻ SELF-CORRECTING — verification score 45% below threshold\n"
            "├─ Step 5: COMPLETE — done\n"
            "├─ Step 6: RETRY_EXHAUSTED — search exceeded 3 retries, forcing different tool\n"
            "├─ Step 6: TOOL_CALL — search\n"
            "│  ↳ Failed: HTTP 500\n"
            "├─ Adapted: expanded → 4 tools\n"
            "│  ↳ ✓ Verified (confidence: 80%)\n"
            "│  ↳ ⚠ Low confidence — next step will use strong model\n"
            "│  ↳ ✗ VERIFY FAILED: bad data\n"
            "│  ↳ ⚠ Accepting despite failed verification (max escalations reached)\n"
            "│  ↳ Result: [{}]\n"
            "├─ Step 7: ERROR — model down\n"
            "├─ Adapted: swapped → loaded 2 tools (300 tokens)\n"
            "├─ Step 8: TIMEOUT — total execution exceeded 30s\n"
            "├─ Step 8: TIMEOUT — total execution exceeded 0s\n"
            "├─ Step 9: BUDGET EXCEEDED — cost $0.002100 exceeds limit $0.0010\n"
            "│\n");
}

TEST(ConsoleTraceTest, VerificationLines) {
  struct Case {
    std::string name;
    VerifyResult result;
    std::string want;
  };
  // A tested result yields one ✅ line each for compiled, executed, tests and lint, then one line
  // per check; a check with an empty detail has no parentheses.
  VerifyResult tested;
  tested.level = "tested";
  tested.score = 1;
  tested.exec = CodeExecResult{};
  tested.exec->compiled = true;
  tested.exec->ran = true;
  tested.exec->tests_passed = true;
  tested.exec->linted = true;
  tested.report.checks = {{"compilation", true, ""}, {"lint", true, "clean"}};
  // A failed compile prints the error text on its ❌ line, then the failed check marked ✗, then one
  // ⚠ line per issue.
  VerifyResult failed;
  failed.level = "structural";
  failed.score = 0.3;
  failed.exec = CodeExecResult{};
  failed.exec->linted = true;
  failed.exec->lint_issues = {"vet"};
  failed.exec->error = "syntax error";
  failed.report.checks = {{"compilation", false, "syntax error"}};
  failed.issues = {"does not compile", "too long"};
  VerifyResult compiled;
  compiled.level = "compiled";
  compiled.score = 0.6;
  compiled.exec = CodeExecResult{};
  compiled.exec->compiled = true;
  // With no execution record only the level line is written; the icon in front of it follows the
  // level.
  VerifyResult executed;
  executed.level = "executed";
  executed.score = 0.8;
  // Heuristic shares the 📋 icon with structural, and the default score of 0 prints as "0%".
  VerifyResult heuristic;
  heuristic.level = "heuristic";
  const Case cases[] = {
      {"tested", tested,
       "│  🧪 Verification: tested (score: 100%)\n│  ✅ Compiled\n│  ✅ Executed\n"
       "│  ✅ Tests passed\n│  ✅ Lint clean\n│  ✔ compilation\n│  ✔ lint (clean)\n"},
      {"failed", failed,
       "│  📋 Verification: structural (score: 30%)\n│  ❌ Compilation failed: syntax error\n"
       "│  ✗ compilation (syntax error)\n│  ⚠ does not compile\n│  ⚠ too long\n"},
      {"compiled", compiled, "│  🔨 Verification: compiled (score: 60%)\n│  ✅ Compiled\n"},
      {"executed", executed, "│  ⚡ Verification: executed (score: 80%)\n"},
      {"heuristic", heuristic, "│  📋 Verification: heuristic (score: 0%)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StringOutput out;
    // A fresh output per case keeps the cases from seeing each other's text.
    ConsoleTrace(&out).Verification(c.result);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(ConsoleTraceTest, DoneLine) {
  struct Case {
    int64_t time_ns;
    double cost;
    std::string want;
  };
  // 1'234'567'890 ns rounds to "1.235s" and 1'500'000 ns rounds up to "2ms", but 1'499'999 ns
  // gives "1ms". -1'500'000 ns gives "-2ms", away from zero. Costs of 0 and -1 both read "$0
  // (local model)".
  const Case cases[] = {
      {1'234'567'890, 0.0021, "└─ Done: 2 steps, 1533 tokens, 1.235s | Cost: $0.002100\n"},
      {1'500'000, 0, "└─ Done: 2 steps, 1533 tokens, 2ms | Cost: $0 (local model)\n"},
      {1'499'999, -1, "└─ Done: 2 steps, 1533 tokens, 1ms | Cost: $0 (local model)\n"},
      {-1'500'000, 0, "└─ Done: 2 steps, 1533 tokens, -2ms | Cost: $0 (local model)\n"},
      {std::numeric_limits<int64_t>::max(), 0,
       "└─ Done: 2 steps, 1533 tokens, 2562047h47m16.854775807s | Cost: $0 (local model)\n"},
      {std::numeric_limits<int64_t>::min(), 0,
       "└─ Done: 2 steps, 1533 tokens, -2562047h47m16.854775808s | Cost: $0 (local model)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    platform::StringOutput out;
    ConsoleTrace(&out).Done(2, 1533, c.time_ns, c.cost);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(ConsoleTraceTest, PreviewCutsAt80Bytes) {
  // Exactly 80 bytes stay as they are, with no "..." added.
  std::string eighty(80, 'a');
  EXPECT_EQ(Preview(eighty), eighty);
  std::string cut = std::string(79, 'a') + "\xC3\xA9";  // 81 bytes, cut inside é
  // The cut counts bytes, so it splits é and leaves its lead byte 0xC3 just before the "...".
  EXPECT_EQ(Preview(cut), std::string(79, 'a') + "\xC3" + "...");
  platform::StringOutput out;
  // Complete previews its answer, so it shows the same byte cut.
  ConsoleTrace(&out).Complete(1, cut);
  EXPECT_EQ(out.str(), "├─ Step 1: COMPLETE — " + std::string(79, 'a') + "\xC3...\n");
}

}  // namespace
}  // namespace qor::runtime
