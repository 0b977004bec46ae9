/*
 * Tests for the answer verifiers, mostly as tables of cases run through VerifyResponse, which
 * sends each answer to the verifier for its task type. FakeExecutor replaces the real
 * CodeExecutor: it returns one fixed optional result and records every language and code pair it
 * is asked to run. That lets the tests check which code block was chosen, and that prose answers
 * and non-coding task types never reach the executor. Fenced, GoWithUnusedImports, Fault and Exec
 * build the answers and execution outcomes. Expected scores are compared with EXPECT_EQ on
 * doubles, which needs exact equality, so they are written as the same sums of penalties.
 */
#include "runtime/verify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qor::runtime {
namespace {

// Returns a fixed execution result and remembers what it was asked to run.
class FakeExecutor final : public CodeExecutor {
 public:
  // With the default nullopt, the coding verifier treats the main block as not executed: level
  // "structural", a base score of 0.7 and no exec result.
  explicit FakeExecutor(std::optional<CodeExecResult> result = std::nullopt)
      : result_(std::move(result)) {}
  std::optional<CodeExecResult> ExecuteAndTest(std::string_view language,
                                               std::string_view code) override {
    // Each request is stored as a CodeBlock, so a test can compare calls[0] with an expected block
    // through its defaulted operator==.
    calls.push_back({std::string(language), std::string(code)});
    // Every call gets the same result, whatever code was passed.
    return result_;
  }
  std::vector<CodeBlock> calls;

 private:
  std::optional<CodeExecResult> result_;
};

// An empty lang gives a bare fence, which makes ExtractCodeBlocks detect the language from the
// code.
std::string Fenced(std::string_view lang, std::string_view code) {
  return "```" + std::string(lang) + "\n" + std::string(code) + "\n```";
}

// Go code with `n` imports that the body never uses: n constraint violations.
std::string GoWithUnusedImports(int n) {
  // For n = 2 the import group holds "pkg0" and "pkg1", and the empty main uses neither, so
  // EnforceConstraints reports exactly 2 violations. The braces stay balanced, so the structural
  // lint check still passes.
  std::string code = "package main\n\nimport (\n";
  for (int i = 0; i < n; ++i) code += "\t\"pkg" + std::to_string(i) + "\"\n";
  code += ")\n\nfunc main() {}";
  return code;
}

// The fence word is lower-cased but not normalised ("py" and "js" stay as written). A block that
// is blank or never closed is dropped, and "c++" does not count as a fence word.
TEST(ExtractCodeBlocksTest, LanguagesAndFences) {
  struct Case {
    std::string answer;
    std::vector<CodeBlock> want;
  } cases[] = {
      {"no code here", {}},
      {"```Go\n  x := 1  \n```", {{"go", "x := 1"}}},
      {"```py\nprint(1)\n```", {{"py", "print(1)"}}},
      {"```\npackage main\n```", {{"go", "package main"}}},
      {"```\nhello world\n```", {{"unknown", "hello world"}}},
      {"```go\n   \n```\n```js  \nlet a = 1\n```", {{"js", "let a = 1"}}},
      {"```go\nx := 1\n", {}},
      // A language word with other characters does not open a block there.
      {"```c++\nint x;\n```", {}},
      // A stray invalid byte counts as one character.
      {"```\nfunc f() { \xff }\n```", {{"go", "func f() { \xff }"}}},
      {"text ```python\nimport os\n``` and ```\nconst x = 1;\n```",
       {{"python", "import os"}, {"javascript", "const x = 1;"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(ExtractCodeBlocks(c.answer), c.want);
  }
}

// Rules run in a fixed order and the first match wins: "import os\nfunc helper" is Go, not Python,
// because the func rule is checked first. Leading spaces are ignored, and empty code is "unknown".
TEST(DetectCodeLanguageTest, FirstRuleWins) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {"  package main", "go"},
      {"x := 1", "go"},
      {"import os\nfunc helper", "go"},
      {"import os", "python"},
      {"from a import b", "python"},
      {"def f():\n  pass", "python"},
      {"const x = 1", "javascript"},
      {"xs.map(x => x)", "javascript"},
      {"public class A {}", "java"},
      {"fn main() {}", "rust"},
      {"#include <stdio.h>", "c"},
      {"SELECT 1", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(DetectCodeLanguage(c.code), c.want);
  }
}

// Counts are given as "N open, M close". Trailing blank lines are trimmed before the
// dangling-operator check. Orphan braces are reported with the 1-based line number of the "}".
// Strings and comments are skipped for the listed languages, but not for "sh", where echo "{" is
// counted. Mixed indentation is checked only for Python, and backticks only for JavaScript and
// TypeScript.
TEST(StructuralLintTest, Issues) {
  struct Case {
    std::string language, code;
    std::vector<std::string> want;
  } cases[] = {
      {"go", "func f() {\n\treturn\n}", {}},
      {"go",
       "func f() {{\n\tg((1)\n",
       {"unbalanced braces: 2 open, 0 close", "unbalanced parentheses: 3 open, 2 close"}},
      {"go", "x := 1 +\n\n  ", {"code appears incomplete — ends with dangling operator"}},
      {"rust", "fn f() ->", {"code appears incomplete — ends with dangling operator"}},
      {"go",
       "func f() {\n\tv, err := g()\n\t}\n\ta = b\n}",
       {"unbalanced braces: 1 open, 2 close",
        "orphan closing brace after assignment on line 3 — likely missing error check (if err "
        "!= nil { ... })",
        "orphan closing brace after assignment on line 5 — likely missing error check (if err "
        "!= nil { ... })"}},
      {"go", "if x := f(); x {\n}", {}},
      // An assignment before a lone "}" that closes its own block is no orphan.
      {"go", "for _, v := range vals {\n\tsum, err = step(sum, v)\n}", {}},
      {"go", "func f() {\n\tv, err := g()\n}\n{", {"unbalanced braces: 2 open, 1 close"}},
      // Brackets in strings and comments are not counted.
      {"python", "print(\"{\")", {}},
      {"python", "s = '''\n}\n'''  # ) here\nt = \"\"\"(\"\"\"", {}},
      {"go", "s := `{` + \"(\\\"\" + string('}') // {\n/* ( */ r := '(' + '\\''", {}},
      {"javascript", "let s = '{' + \"}\" + `${a}(`\nf(s)", {}},
      {"rust", "fn f<'a>(x: &'a str) -> char { '}' }", {}},
      {"go", "s := \"{\nt := 1", {}},  // a string ends with its line
      {"sh", "echo \"{\"", {"unbalanced braces: 1 open, 0 close"}},
      {"go",
       "// TODO later\n# implement",
       {"contains placeholder code — implementation incomplete"}},
      {"python", "def f():\n\tif x:\n    pass", {"mixed tabs and spaces — IndentationError"}},
      {"python", "def f():\n\tpass", {}},
      {"go", "def f():\n\tif x:\n    pass", {}},
      {"javascript", "let s = `a", {"unmatched template literal backtick"}},
      {"typescript", "let s = `a` + `b", {"unmatched template literal backtick"}},
      {"javascript", "let s = `a`", {}},
  };
  // SCOPED_TRACE puts the offending code into any failure message, because several cases share the
  // same language.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StructuralLint(c.language, c.code), c.want);
  }
}

TEST(EnforceConstraintsTest, Violations) {
  struct Case {
    std::string language, code;
    std::vector<std::string> want;
  } cases[] = {
      // Share 0.4 is allowed; 0.5 is not.
      {"go", "// a\n// b\nx\ny\nz", {}},
      {"go",
       "// a\n# b\n/* c\nx\ny\nz",
       {"over-commented: 50% comments — keep only non-obvious comments"}},
      {"go", "// only\n// comments", {}},
      {"python",
       "# This function adds\n# this method\n// Returns x\nx = 1\ny = 2\nz = 3\nw = 4\nv = 5",
       {"3 filler comments detected — remove obvious comments like '// this function does X'"}},
      {"go",
       "package main\n\nimport (\n\t\"fmt\"\n\t\"os\"\n\t\"net/http\"\n\tstr "
       "\"strings\"\n\t\"main\"\n)\n\n"
       "func main() { fmt.Println() }",
       {"potentially unused import: \"os\"", "potentially unused import: \"strings\""}},
      // Only Go gets the import rule.
      {"python", "import (\n\t\"os\"\n)\nx", {}},
      // A ")\n" at the very start leaves no body to search.
      {"go", ")\nimport (\n\t\"os\"\n)\n", {}},
      {"go", "import \"os\"\n\nfunc main() {}", {}},
  };
  // The order of the expected violations matters, because the whole vectors are compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(EnforceConstraints(c.language, c.code), c.want);
  }
}

// Prose alone scores 0.3 at the "heuristic" level, and the executor is never called.
TEST(VerifyCodeResponseTest, NoCodeBlock) {
  FakeExecutor exec;
  VerifyResult r = VerifyResponse("just prose", "coding", exec);
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.score, 0.3);
  EXPECT_EQ(r.level, "heuristic");
  EXPECT_EQ(r.issues, std::vector<std::string>{"no code block found in response"});
  EXPECT_EQ(r.retry_hint, "Please provide the code inside a code block (```language ... ```)");
  EXPECT_EQ(r.exec, std::nullopt);
  EXPECT_EQ(r.report.checks,
            std::vector<VerifyCheck>({{"code_extraction", false, "no code block found"}}));
  EXPECT_TRUE(exec.calls.empty());
}

// Blocks that import "testing" give way to non-testing ones, even shorter ones or ones in another
// language. A lone testing block is still run. Among candidates the longer code wins, and equal
// lengths keep the earlier block. Only "unknown" code gets the Go error-check repair; a Python
// block with the same text is run unchanged.
TEST(VerifyCodeResponseTest, ChoosesMainBlockAndRepairsGo) {
  struct Case {
    std::string answer;
    CodeBlock want;
  } cases[] = {
      {Fenced("go", "package main\nfunc main() {}") +
           Fenced("go", "package main\nimport \"testing\"\nfunc TestX(t *testing.T) {}\n// long"),
       {"go", "package main\nfunc main() {}"}},
      {Fenced("go", "func TestOnly(t *T) {}"), {"go", "func TestOnly(t *T) {}"}},
      // A testing block first gives way to a shorter program block.
      {Fenced("go", "import \"testing\"\nfunc helper() {}") + Fenced("python", "print(1)"),
       {"python", "print(1)"}},
      // Equally long blocks: the earlier one stays.
      {Fenced("python", "print(1)") + Fenced("python", "print(2)"), {"python", "print(1)"}},
      {Fenced("python", "print(1)") + Fenced("python", "print(22)"), {"python", "print(22)"}},
      // Unknown code is repaired as Go; other languages are not.
      {Fenced("", "v, err = g()\n}"),
       {"unknown", "v, err = g()\nif err != nil {\n    return nil, err\n}"}},
      {Fenced("python", "v, err = g()\n}"), {"python", "v, err = g()\n}"}},
  };
  // A new FakeExecutor for each case keeps calls from carrying over between answers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeExecutor exec;
    VerifyResponse(c.answer, "coding", exec);
    // Exactly one call per coding answer: only the chosen main block is executed.
    ASSERT_EQ(exec.calls.size(), 1u);
    EXPECT_EQ(exec.calls[0], c.want);
  }
}

// A non-empty not_executed marks a fault of the machine. It is scored as if nothing ran, is
// dropped from r.exec, adds a failed "execution" check with the reason, and leaves retry_hint
// empty.
CodeExecResult Fault(std::string why) {
  CodeExecResult e;
  e.language = "go";
  e.not_executed = std::move(why);
  return e;
}

// The flags are set independently, so a case can describe combinations such as tests passing while
// the run failed.
CodeExecResult Exec(bool compiled, bool ran, bool tests, bool linted,
                    std::vector<std::string> lint = {}, std::string error = {}) {
  CodeExecResult e;
  e.language = "go";
  e.compiled = compiled;
  e.ran = ran;
  e.tests_passed = tests;
  e.linted = linted;
  e.lint_issues = std::move(lint);
  e.error = std::move(error);
  return e;
}

// From the cases, the bases are 1.0 for "tested", 0.9 for "executed", a flat 0.5 for a failed run
// and 0.7 when not executed. Each violation costs 0.03, plus 0.05 more when not executed. Executed
// with 10 violations gives 0.9 - 0.3 = 0.6000000000000001, which passes. Tested with 14 gives
// 0.58, which fails. With 20 violations unexecuted, the score stops at 0.3. A "tests" check
// appears only after a successful run, and a "lint" check only when linted is true.
TEST(VerifyCodeResponseTest, ScoresByExecutionOutcome) {
  // These first three checks are the same in every case, because the generated Go is structurally
  // clean; only the violation count changes.
  const VerifyCheck extraction{"code_extraction", true, "1 code block(s) found"};
  const VerifyCheck lint_ok{"structural_lint", true, "0 issues"};
  struct Case {
    std::string name;
    std::optional<CodeExecResult> exec;
    int violations;
    double score;
    bool passed;
    std::string level;
    std::vector<VerifyCheck> tail;  // checks after "constraints"
  } cases[] = {
      {"tested",
       Exec(true, true, true, true),
       0,
       1.0,
       true,
       "tested",
       {{"compilation", true, "compiled successfully"},
        {"execution", true, "ran without error"},
        {"tests", true, "auto-generated tests passed"},
        {"lint", true, "0 warnings"}}},
      // Tests that pass do not make up for a program that failed when run.
      {"tests passed, run failed",
       Exec(true, false, true, false, {}, "panic: boom"),
       0,
       0.5,
       false,
       "compiled",
       {{"compilation", true, "compiled successfully"}, {"execution", false, "panic: boom"}}},
      {"tested 14", Exec(true, true, true, false), 14, 1.0 - 0.03 * 14, false, "tested", {}},
      {"executed 10",
       Exec(true, true, false, true, {"vet says"}),
       10,
       0.6000000000000001,
       true,
       "executed",
       {{"compilation", true, "compiled successfully"},
        {"execution", true, "ran without error"},
        {"tests", false, "tests not available"},
        {"lint", false, "1 warnings"}}},
      {"executed 11", Exec(true, true, false, false), 11, 0.9 - 0.03 * 11, false, "executed", {}},
      {"run timed out",
       Exec(true, false, false, true, {}, "execution timed out (10s limit)"),
       0,
       0.5,
       false,
       "compiled",
       {{"compilation", true, "compiled successfully"},
        {"execution", false, "execution timed out (10s limit)"},
        {"lint", true, "0 warnings"}}},
      {"run failed, 6 violations",
       Exec(true, false, false, false, {}, "exit status 3"),
       6,
       0.5,
       false,
       "compiled",
       {}},
      {"compile failure",
       Exec(false, false, false, true, {""}, "main.go:3: undefined: x"),
       2,
       0.35,
       false,
       "structural",
       {{"compilation", false, "main.go:3: undefined: x"}, {"lint", false, "1 warnings"}}},
      {"not executed, clean", std::nullopt, 0, 0.7, true, "structural", {}},
      {"not executed, one violation", std::nullopt, 1, 0.7 - 0.05 - 0.03, true, "structural", {}},
      {"not executed, two violations",
       std::nullopt,
       2,
       0.7 - 0.05 * 2 - 0.03 * 2,
       false,
       "structural",
       {}},
      {"not executed, 20 violations", std::nullopt, 20, 0.3, false, "structural", {}},
      // The machine's faults are judged as code that was not executed.
      {"sandbox unavailable",
       Fault("sandbox unavailable: bwrap not found on PATH"),
       0,
       0.7,
       true,
       "structural",
       {{"execution", false, "sandbox unavailable: bwrap not found on PATH"}}},
      {"go missing, one violation",
       Fault("toolchain unavailable: go not found on PATH"),
       1,
       0.7 - 0.05 - 0.03,
       true,
       "structural",
       {{"execution", false, "toolchain unavailable: go not found on PATH"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExecutor exec(c.exec);
    // The violation count is dialled through the number of unused imports in the program.
    std::string answer = Fenced("go", GoWithUnusedImports(c.violations));
    VerifyResult r = VerifyResponse(answer, "coding", exec);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_EQ(r.level, c.level);
    // Apart from machine faults, the executor's result must be passed through unchanged as r.exec.
    const bool fault = c.exec.has_value() && !c.exec->not_executed.empty();
    EXPECT_EQ(r.exec, fault ? std::nullopt : c.exec);
    ASSERT_GE(r.report.checks.size(), 3u);
    EXPECT_EQ(r.report.checks[0], extraction);
    EXPECT_EQ(r.report.checks[1], lint_ok);
    EXPECT_EQ(r.report.checks[2], (VerifyCheck{"constraints", c.violations == 0,
                                               std::to_string(c.violations) + " violations"}));
    // An empty tail means the checks after "constraints" are not compared for that case.
    if (!c.tail.empty()) {
      EXPECT_EQ(std::vector<VerifyCheck>(r.report.checks.begin() + 3, r.report.checks.end()),
                c.tail);
    }
    // A failed build or run adds its issue; a fault of the machine adds none.
    const bool failed = c.exec.has_value() && !fault && !(c.exec->compiled && c.exec->ran) &&
                        !(c.exec->tests_passed && c.exec->ran);
    EXPECT_EQ(r.issues.size(), static_cast<size_t>(c.violations) + (failed ? 1 : 0));
    if (fault) {
      EXPECT_EQ(r.retry_hint, "");
    }
    // A failed execution check must never carry the success wording "ran without error".
    for (const VerifyCheck& check : r.report.checks) {
      if (check.name == "execution" && !check.passed) {
        EXPECT_NE(check.detail, "ran without error");
      }
    }
  }
}

// cleanup_error adds a failed "cleanup" check at the end of the report but adds no issue. The
// retry prompt carries the runtime error and has no hint section, unlike the compile-failure
// prompt.
TEST(VerifyCodeResponseTest, FailedRunAndCleanupAreReported) {
  CodeExecResult e = Exec(true, false, false, false, {}, "panic: boom");
  e.cleanup_error = "remove /tmp/qor-verify-x: permission denied";
  FakeExecutor exec(e);
  VerifyResult r = VerifyResponse(Fenced("go", "package main\n\nfunc main() {}"), "coding", exec);
  EXPECT_EQ(r.issues, std::vector<std::string>{"execution failed: panic: boom"});
  EXPECT_EQ(r.report.checks.back(),
            (VerifyCheck{"cleanup", false, "remove /tmp/qor-verify-x: permission denied"}));
  EXPECT_EQ(BuildRetryPrompt("", r),
            "Your previous response had issues:\n\n- execution failed: panic: boom\n\n"
            "Compiler/runtime error:\npanic: boom\n");
}

// Compile errors become the issue "compilation failed: <error>", and the hint repeats the error
// between fixed sentences.
TEST(VerifyCodeResponseTest, CompileFailureIssueAndHint) {
  FakeExecutor exec(Exec(false, false, false, true, {}, "main.go:3:2: undefined: x"));
  VerifyResult r =
      VerifyResponse(Fenced("go", "package main\n\nfunc main() { x }"), "coding", exec);
  EXPECT_EQ(r.issues, std::vector<std::string>{"compilation failed: main.go:3:2: undefined: x"});
  EXPECT_EQ(r.retry_hint,
            "Code failed to compile. Error:\nmain.go:3:2: undefined: x\nFix the error and provide "
            "complete, corrected code.");
}

// Without execution, each structural lint issue costs 0.1. "print((1)" has one issue and lands
// exactly on the 0.6 pass mark. In the last case, half the lines are comments, which adds one
// violation costing 0.05 + 0.03. The retry hint stays empty even when the answer fails.
TEST(VerifyCodeResponseTest, NotExecutedLintAndViolationPenalties) {
  struct Case {
    std::string code;
    double score;
    bool passed;
  } cases[] = {
      {"print(1)", 0.7, true},
      {"print(1,", 0.7 - 0.1 * 2, false},  // dangling operator, unbalanced parentheses
      {"print((1)", 0.6, true},
      {"# a\n# b\nprint(1)\nprint((2)", 0.7 - 0.1 - 0.05 - 0.03, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakeExecutor exec;
    VerifyResult r = VerifyResponse(Fenced("py", c.code), "coding", exec);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_EQ(r.level, "structural");
    EXPECT_EQ(r.retry_hint, "");
  }
}

// The base is 0.8. A missing numbered list costs 0.2, missing metrics 0.15 and missing URLs 0.1. A
// two-digit "12" does not count as a metric, but "123" does. Both "1." and "10)" start numbered
// items. The retry hint is set only when the answer fails.
TEST(VerifyRankingResponseTest, Checks) {
  struct Case {
    std::string answer;
    double score;
    bool passed;
    std::vector<std::string> issues;
  } cases[] = {
      {"1. repo 12000 stars https://x", 0.8, true, {}},
      {"10) repo with 1234 stars", 0.8 - 0.1, true, {"no URLs — rankings should link to sources"}},
      {"1. repo with 12 stars",
       0.8 - 0.15 - 0.1,
       false,
       {"no quantitative metrics — rankings should include numbers",
        "no URLs — rankings should link to sources"}},
      {"repo 123 https://x",
       0.8 - 0.2,
       true,
       {"no numbered list — rankings should use numbered items"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeExecutor exec;
    VerifyResult r = VerifyResponse(c.answer, "ranking", exec);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_EQ(r.issues, c.issues);
    EXPECT_EQ(r.level, "structural");
    EXPECT_EQ(r.retry_hint, c.passed ? ""
                                     : "Format as numbered list with metrics in descending "
                                       "order and include URLs.");
    ASSERT_EQ(r.report.checks.size(), 3u);
    EXPECT_EQ(r.report.checks[0].name, "numbered_list");
    EXPECT_EQ(r.report.checks[2].detail, "");
  }
}

// The base is 0.8. Fewer than 20 words costs 0.3, no evidence 0.15 and excessive hedging 0.1. A
// capitalised "Because" gives no evidence, while digits such as "42" do. Hedges are counted
// regardless of case: the second answer has 5, "MIGHT" among them.
TEST(VerifyReasoningResponseTest, Checks) {
  std::string words24 =
      "word word word word word word word word word word word word word word "
      "word word word word word word word word word word";
  struct Case {
    std::string answer;
    double score;
    bool passed;
    std::vector<VerifyCheck> checks;
  } cases[] = {
      {"Because " + words24,
       0.8 - 0.15,
       true,
       {{"substantive", true, "25 words"},
        {"evidence", false, ""},
        {"directness", true, "0 hedges"}}},
      {"It might perhaps possibly be, could be MIGHT " + words24,
       0.8 - 0.15 - 0.1,
       false,
       {{"substantive", true, "32 words"},
        {"evidence", false, ""},
        {"directness", false, "5 hedges"}}},
      {"short but 42",
       0.8 - 0.3,
       false,
       {{"substantive", false, "3 words"},
        {"evidence", true, ""},
        {"directness", true, "0 hedges"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeExecutor exec;
    VerifyResult r = VerifyResponse(c.answer, "reasoning", exec);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.passed, c.passed);
    EXPECT_EQ(r.report.checks, c.checks);
    EXPECT_EQ(r.retry_hint, c.passed ? ""
                                     : "Provide a direct answer with concrete evidence. Lead "
                                       "with your conclusion.");
  }
}

// The thresholds at their edges, the evidence words and the exact issue texts.
TEST(VerifyReasoningResponseTest, ThresholdsAndIssueTexts) {
  // Builds n words joined by single spaces, so the word counts at the thresholds are exact.
  auto words = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += i == 0 ? "word" : " word";
    return out;
  };
  const std::string kShort = "response too short for reasoning";
  const std::string kNoEvidence = "no concrete evidence — reasoning should include specifics";
  const std::string kHedging = "excessive hedging — be more direct";
  // 20 words pass and 19 fail. 3 hedges pass and 4 fail, with "could be" counted as one hedge.
  // Issues keep the order short, evidence, hedging.
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> issues;
    std::vector<VerifyCheck> checks;
  } cases[] = {
      {"20 words are enough",
       words(18) + " data shows",
       {},
       {{"substantive", true, "20 words"},
        {"evidence", true, ""},
        {"directness", true, "0 hedges"}}},
      {"19 words are not",
       words(17) + " data shows",
       {kShort},
       {{"substantive", false, "19 words"},
        {"evidence", true, ""},
        {"directness", true, "0 hedges"}}},
      {"evidence words are searched with case",
       words(18) + " Data Shows",
       {kNoEvidence},
       {{"substantive", true, "20 words"},
        {"evidence", false, ""},
        {"directness", true, "0 hedges"}}},
      {"because is evidence",
       words(19) + " because",
       {},
       {{"substantive", true, "20 words"},
        {"evidence", true, ""},
        {"directness", true, "0 hedges"}}},
      {"3 hedges are direct enough",
       words(17) + " might perhaps possibly 7",
       {},
       {{"substantive", true, "21 words"},
        {"evidence", true, ""},
        {"directness", true, "3 hedges"}}},
      {"4 hedges are not",
       words(15) + " might perhaps Possibly could be 7",
       {kHedging},
       {{"substantive", true, "21 words"},
        {"evidence", true, ""},
        {"directness", false, "4 hedges"}}},
      {"every issue, in order",
       "It might perhaps possibly could be",
       {kShort, kNoEvidence, kHedging},
       {{"substantive", false, "6 words"},
        {"evidence", false, ""},
        {"directness", false, "4 hedges"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExecutor exec;
    VerifyResult r = VerifyResponse(c.answer, "reasoning", exec);
    EXPECT_EQ(r.issues, c.issues);
    EXPECT_EQ(r.report.checks, c.checks);
    EXPECT_EQ(r.level, "structural");
  }
}

// 501 words lose 0.2 and still pass at 0.6. Adding a restating opening makes the answer fail
// without setting a retry hint.
TEST(VerifySummaryResponseTest, Checks) {
  std::string long501;
  for (int i = 0; i < 501; ++i) long501 += "w ";
  FakeExecutor exec;
  VerifyResult r = VerifyResponse(long501, "summarization", exec);
  EXPECT_EQ(r.score, 0.8 - 0.2);
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.issues, std::vector<std::string>{"summary is 501 words — should be under 200"});
  EXPECT_EQ(r.report.checks,
            std::vector<VerifyCheck>({{"concise", false, "501 words"}, {"no_restate", true, ""}}));

  r = VerifyResponse("You asked about " + long501, "summarization", exec);
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.issues.back(), "starts by restating the question — jump to the answer");
  EXPECT_EQ(r.retry_hint, "");
}

// Any type outside the four named ones, including "Coding" with a capital letter, falls to the
// general check. An answer made only of blank characters, non-ASCII ones included, is empty and
// scores 0; any other text scores 0.8.
TEST(VerifyGeneralResponseTest, EmptyAndNonEmpty) {
  FakeExecutor exec;
  for (std::string type : {"general", "retrieval", "multi_step", "Coding", ""}) {
    SCOPED_TRACE(type);
    VerifyResult r = VerifyResponse(" \n\xC2\xA0", type, exec);
    EXPECT_EQ(r.score, 0);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.level, "structural");
    EXPECT_EQ(r.issues, std::vector<std::string>{"empty response"});
    EXPECT_EQ(r.retry_hint, "Please provide a response.");
    EXPECT_EQ(r.report.checks, std::vector<VerifyCheck>({{"not_empty", false, ""}}));

    r = VerifyResponse("x", type, exec);
    EXPECT_EQ(r.score, 0.8);
    EXPECT_TRUE(r.passed);
    EXPECT_TRUE(r.issues.empty());
  }
  // General answers are never sent to the executor, even with a type name that only differs in
  // case from "coding".
  EXPECT_TRUE(exec.calls.empty());
}

// A default result yields only the header. Otherwise the prompt lists the issues as bullets, then
// the compiler or runtime error, then a specific fix when an orphan brace was found, and then the
// retry hint.
TEST(BuildRetryPromptTest, Sections) {
  VerifyResult empty;
  EXPECT_EQ(BuildRetryPrompt("ignored", empty), "Your previous response had issues:\n\n");

  FakeExecutor exec(Exec(false, false, false, true, {}, "boom"));
  VerifyResult r =
      VerifyResponse(Fenced("go", "package main\nfunc main() {\n\tv := 1\n}\n}"), "coding", exec);
  EXPECT_EQ(BuildRetryPrompt("", r),
            "Your previous response had issues:\n\n"
            "- unbalanced braces: 1 open, 2 close\n"
            "- orphan closing brace after assignment on line 4 — likely missing error check (if "
            "err != nil { ... })\n"
            "- compilation failed: boom\n"
            "\nCompiler/runtime error:\nboom\n"
            "\nSPECIFIC FIX NEEDED: You wrote `value, err := fn()` followed by a stray `}`. You "
            "need to add proper error handling: `if err != nil { return nil, err }` after the "
            "assignment.\n"
            "\nCode failed to compile. Error:\nboom\nFix the error and provide complete, "
            "corrected code.\n");
}

}  // namespace
}  // namespace qor::runtime
