/*
 * Judges a model's answer to a task and scores it from 0 to 1, with 0.6 as the pass mark.
 * VerifyResponse picks a checker by exact task type. Coding answers go through the longest path:
 * fenced blocks are extracted, a main block is chosen, the code may be auto-fixed, then it is
 * linted, checked against constraints and run by a CodeExecutor, and the run's outcome sets the
 * level and score. Every checker fills one VerifyResult with named checks, issue texts and
 * sometimes a retry hint. BuildRetryPrompt turns those into the follow-up prompt for the model.
 */
#include "runtime/verify.h"

#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "runtime/code_scan.h"
#include "runtime/quality.h"

namespace qor::runtime {
namespace {

// Answer-scanning patterns match bytes: a stray invalid byte is one character.
RE2::Options ScanOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  return opts;
}

const RE2& CodeBlockPattern() {
  // Group 1 is an optional word-only language tag, and a newline is required before the body. (?s)
  // lets the lazy body run across lines up to the first closing fence. For example, "```go\nx :=
  // 1\n```" gives "go" and "x := 1\n".
  static const RE2 re("(?s)```(\\w*)\\s*\n(.*?)```", ScanOptions());
  return re;
}

const RE2& ImportPattern() {
  // Only a quoted run of word characters matches, so "fmt" is found but "net/http" is not. In an
  // aliased import such as f "fmt", the name taken is fmt.
  static const RE2 re("\"(\\w+)\"", ScanOptions());
  return re;
}

// At least three digits in a row, e.g. "120" in a star count, but not "42".
const RE2& DigitRunPattern() {
  static const RE2 re("\\d{3,}", ScanOptions());
  return re;
}

const RE2& DigitPattern() {
  static const RE2 re("\\d+", ScanOptions());
  return re;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps at the end of s, so a shorter s compares unequal instead of throwing.
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The pieces between line feeds; the empty text is one empty line.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      // The piece after the last line feed is kept even when it is empty, so "a\n" gives "a" and
      // "".
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

int64_t CountByte(std::string_view s, char c) {
  int64_t n = 0;
  for (char x : s) {
    if (x == c) ++n;
  }
  return n;
}

// Non-overlapping occurrences of `part` in `s`.
int64_t CountSubstr(std::string_view s, std::string_view part) {
  int64_t n = 0;
  size_t pos = 0;
  while ((pos = s.find(part, pos)) != std::string_view::npos) {
    ++n;
    // Skipping past the whole match keeps counts non-overlapping: "aaaa" holds "aa" twice.
    pos += part.size();
  }
  return n;
}

// First groups of every non-overlapping match of a one-group pattern.
std::vector<std::string> FindAllFirstGroups(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  re2::StringPiece groups[2];
  // pos may equal the text size so that an empty match at the very end is still seen.
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    out.emplace_back(groups[1].data(), groups[1].size());
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match ends where it started; stepping one byte forward then keeps the loop from
    // repeating it forever.
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

bool HasMatch(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

void AddCheck(VerifyResult& r, std::string name, bool passed, std::string detail = {}) {
  r.report.checks.push_back(VerifyCheck{std::move(name), passed, std::move(detail)});
}

// Sizes are cast to int64_t so that they print through "%lld".
int64_t Size(const std::vector<std::string>& v) { return static_cast<int64_t>(v.size()); }

// Score of code that compiled but whose run failed: below the pass mark.
constexpr double kFailedRunScore = 0.5;

}  // namespace

// Returns the blocks in order of appearance. A block whose body is only whitespace is dropped. A
// tag is lowercased, and an untagged block gets a language guessed from its code.
std::vector<CodeBlock> ExtractCodeBlocks(std::string_view answer) {
  std::vector<CodeBlock> blocks;
  const RE2& re = CodeBlockPattern();
  re2::StringPiece groups[3];
  size_t pos = 0;
  while (pos <= answer.size() && re.Match(answer, pos, answer.size(), RE2::UNANCHORED, groups, 3)) {
    size_t end = static_cast<size_t>(groups[0].data() - answer.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
    std::string code(utf8::TrimSpace(std::string_view(groups[2].data(), groups[2].size())));
    if (code.empty()) continue;
    std::string language =
        utf8::ToLower(utf8::TrimSpace(std::string_view(groups[1].data(), groups[1].size())));
    if (language.empty()) language = DetectCodeLanguage(code);
    blocks.push_back(CodeBlock{std::move(language), std::move(code)});
  }
  return blocks;
}

std::string DetectCodeLanguage(std::string_view code) {
  // The first matching rule wins, and Go's markers are tested first, so text with "func " or ":= "
  // is Go even when it starts with "import ". "let x = 1" gives javascript, and nothing here ever
  // returns typescript.
  std::string_view c = utf8::TrimSpace(code);
  if (StartsWith(c, "package ") || Contains(c, "func ") || Contains(c, ":= ")) return "go";
  if (StartsWith(c, "import ") || StartsWith(c, "from ") || StartsWith(c, "def ")) {
    return "python";
  }
  if (Contains(c, "const ") || Contains(c, "let ") || Contains(c, "=> ")) return "javascript";
  if (Contains(c, "public class ") || Contains(c, "public static void main")) return "java";
  if (StartsWith(c, "fn ") || Contains(c, "fn main()")) return "rust";
  if (StartsWith(c, "#include")) return "c";
  return "unknown";
}

std::vector<std::string> StructuralLint(std::string_view language, std::string_view code) {
  std::vector<std::string> issues;
  // Brackets inside string literals and comments are text, not structure.
  const BracketCounts b = CountBrackets(language, code);
  if (b.open_braces != b.close_braces) {
    issues.push_back(StrFormat("unbalanced braces: %lld open, %lld close",
                               static_cast<long long>(b.open_braces),
                               static_cast<long long>(b.close_braces)));
  }
  if (b.open_parens != b.close_parens) {
    issues.push_back(StrFormat("unbalanced parentheses: %lld open, %lld close",
                               static_cast<long long>(b.open_parens),
                               static_cast<long long>(b.close_parens)));
  }

  std::vector<std::string_view> lines = SplitLines(code);
  // Walks back to the last non-empty line and tests only that one; the break fires after the first
  // such line whether or not it dangles.
  for (size_t i = lines.size(); i > 0; --i) {
    std::string_view t = utf8::TrimSpace(lines[i - 1]);
    if (t.empty()) continue;
    if (EndsWith(t, ",") || EndsWith(t, "=") || EndsWith(t, "+") || EndsWith(t, "->")) {
      issues.push_back("code appears incomplete — ends with dangling operator");
    }
    break;
  }

  // An assignment followed by a lone "}" closes most loops and functions;
  // it is an orphan only when the code has a closing brace too many.
  const bool surplus_close = b.close_braces > b.open_braces;
  for (size_t i = 0; surplus_close && i + 1 < lines.size(); ++i) {
    std::string_view t = utf8::TrimSpace(lines[i]);
    // The assignment test is a plain substring match, so any line with ":=" or "= " counts, unless
    // it ends by opening a block.
    if ((Contains(t, ":=") || Contains(t, "= ")) && !EndsWith(t, "{") &&
        utf8::TrimSpace(lines[i + 1]) == "}") {
      issues.push_back(StrFormat(
          "orphan closing brace after assignment on line %zu — likely missing error check "
          "(if err != nil { ... })",
          i + 2));
    }
  }

  // Any one marker anywhere in the code adds the placeholder issue once.
  if (Contains(code, "// TODO") || Contains(code, "// FIXME") || Contains(code, "// implement") ||
      Contains(code, "# implement") || Contains(code, "pass # ")) {
    issues.push_back("contains placeholder code — implementation incomplete");
  }

  if (language == "python") {
    bool four_spaces = false;
    for (std::string_view line : lines) {
      if (StartsWith(line, "    ")) {
        four_spaces = true;
        break;
      }
    }
    // A tab anywhere together with any line that starts with four spaces is enough; the two need
    // not be on the same line.
    if (Contains(code, "\t") && four_spaces) {
      issues.push_back("mixed tabs and spaces — IndentationError");
    }
  } else if (language == "javascript" || language == "typescript") {
    // An odd count of backticks means one template literal is left open. Typescript reaches this
    // only through a block tag.
    if (CountByte(code, '`') % 2 == 1) issues.push_back("unmatched template literal backtick");
  }
  return issues;
}

std::vector<std::string> EnforceConstraints(std::string_view language, std::string_view code) {
  std::vector<std::string> violations;
  std::vector<std::string_view> lines = SplitLines(code);

  int64_t comment_lines = 0;
  int64_t code_lines = 0;
  int64_t filler = 0;
  for (std::string_view line : lines) {
    std::string_view t = utf8::TrimSpace(line);
    if (t.empty()) continue;
    if (StartsWith(t, "//") || StartsWith(t, "#") || StartsWith(t, "/*") || StartsWith(t, "*")) {
      ++comment_lines;
    } else {
      ++code_lines;
    }
  }
  // Both counts must be non-zero, so code made only of comments raises no share violation. For
  // example, 3 comment lines and 4 code lines give 3/7, which prints as "43%".
  if (comment_lines > 0 && code_lines > 0) {
    double share =
        static_cast<double>(comment_lines) / static_cast<double>(comment_lines + code_lines);
    if (share > 0.4) {
      violations.push_back(StrFormat(
          "over-commented: %.0f%% comments — keep only non-obvious comments", share * 100));
    }
  }

  // Lines are matched after trimming and lowercasing, so "// Returns x" counts as filler.
  static constexpr std::string_view kFillerPrefixes[] = {
      "// this function", "// this method", "// returns",      "// takes",
      "// creates",       "// initializes", "# this function", "# this method"};
  for (std::string_view line : lines) {
    std::string lower = utf8::ToLower(utf8::TrimSpace(line));
    for (std::string_view prefix : kFillerPrefixes) {
      if (StartsWith(lower, prefix)) {
        ++filler;
        break;
      }
    }
  }
  if (filler >= 3) {
    violations.push_back(StrFormat(
        "%lld filler comments detected — remove obvious comments like '// this function does X'",
        static_cast<long long>(filler)));
  }

  // Only a parenthesized import block is read; a one-line import adds no names.
  if (language == "go") {
    std::string block;
    bool in_block = false;
    for (std::string_view line : lines) {
      std::string_view t = utf8::TrimSpace(line);
      if (!in_block) {
        if (t == "import (") in_block = true;
        continue;
      }
      if (t == ")") break;
      block.append(line);
      block.push_back('\n');
    }
    std::vector<std::string> names = FindAllFirstGroups(ImportPattern(), block);
    // The body starts at the first ")\n" in the code, and each import must appear as "name." after
    // it. When there is no such point, or it is at offset 0, no import is reported.
    size_t body_start = code.find(")\n");
    if (body_start != std::string_view::npos && body_start != 0) {
      std::string_view body = code.substr(body_start);
      for (const std::string& name : names) {
        // main is never reported as unused.
        if (name == "main") continue;
        if (!Contains(body, name + ".")) {
          violations.push_back("potentially unused import: " + Quote(name));
        }
      }
    }
  }
  return violations;
}

VerifyResult VerifyCodeResponse(std::string_view response, CodeExecutor& executor) {
  VerifyResult r;
  r.level = std::string(kLevelHeuristic);

  std::vector<CodeBlock> blocks = ExtractCodeBlocks(response);
  // With no block there is nothing to run: the answer scores 0.3, fails, and asks for fenced code.
  if (blocks.empty()) {
    AddCheck(r, "code_extraction", false, "no code block found");
    r.score = 0.3;
    r.passed = false;
    r.issues.push_back("no code block found in response");
    r.retry_hint = "Please provide the code inside a code block (```language ... ```)";
    return r;
  }
  AddCheck(r, "code_extraction", true, StrFormat("%zu code block(s) found", blocks.size()));

  // The main block: the longest block that is not test code; a test block
  // chosen first gives way to any non-test block.
  size_t main_index = 0;
  // Blocks with "testing" or "func test" never become the main block. A non-test block replaces
  // the current one when it is longer, or when the current one imports "testing". For example,
  // with a 100-byte test block first and a 50-byte implementation second, index 0 gives way to
  // index 1. When every block is a test, block 0 stays.
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::string lower = utf8::ToLower(blocks[i].code);
    if (Contains(lower, "\"testing\"") || Contains(lower, "func test")) continue;
    const std::string& main_code = blocks[main_index].code;
    if (blocks[i].code.size() > main_code.size() ||
        Contains(utf8::ToLower(main_code), "\"testing\"")) {
      main_index = i;
    }
  }
  const std::string& language = blocks[main_index].language;
  std::string code = blocks[main_index].code;
  // The auto-fix runs only for Go, unknown or untagged code, and the fixed text is what gets
  // linted and executed.
  if (language == "go" || language == "unknown" || language.empty()) code = AutoFixGoCode(code);

  std::vector<std::string> lint = StructuralLint(language, code);
  AddCheck(r, "structural_lint", lint.empty(),
           StrFormat("%lld issues", static_cast<long long>(Size(lint))));
  r.issues.insert(r.issues.end(), lint.begin(), lint.end());

  std::vector<std::string> violations = EnforceConstraints(language, code);
  AddCheck(r, "constraints", violations.empty(),
           StrFormat("%lld violations", static_cast<long long>(Size(violations))));
  r.issues.insert(r.issues.end(), violations.begin(), violations.end());

  // The executor may return no result at all, which is handled the same way as a machine that
  // cannot execute the code.
  r.exec = executor.ExecuteAndTest(language, code);
  std::string cleanup_error;
  // The cleanup error is kept before the reset below, so it is still reported when execution is
  // dropped.
  if (r.exec.has_value()) cleanup_error = r.exec->cleanup_error;
  if (r.exec.has_value() && !r.exec->not_executed.empty()) {
    // The machine could not execute the code (no toolchain, no sandbox, no
    // Go build cache): not the answer's fault, so it is judged as code that
    // was not executed, and nothing asks the model to change it.
    AddCheck(r, "execution", false, r.exec->not_executed);
    r.exec.reset();
  }
  // Scores by outcome: tests passed and ran gives 1.0, ran gives 0.9, compiled but failed to run
  // gives 0.5, and failed to compile gives 0.35. Only the compile failure sets a retry hint, and
  // that hint carries the compiler error.
  if (r.exec.has_value()) {
    const CodeExecResult& e = *r.exec;
    if (e.tests_passed && e.ran) {
      r.level = std::string(kLevelTested);
      r.score = 1.0;
      AddCheck(r, "compilation", true, "compiled successfully");
      AddCheck(r, "execution", true, "ran without error");
      AddCheck(r, "tests", true, "auto-generated tests passed");
    } else if (e.compiled && e.ran) {
      r.level = std::string(kLevelExecuted);
      r.score = 0.9;
      AddCheck(r, "compilation", true, "compiled successfully");
      AddCheck(r, "execution", true, "ran without error");
      AddCheck(r, "tests", false, "tests not available");
    } else if (e.compiled) {
      // A program that crashed, failed or timed out when run does not pass,
      // whatever its tests did.
      r.level = std::string(kLevelCompiled);
      r.score = kFailedRunScore;
      AddCheck(r, "compilation", true, "compiled successfully");
      AddCheck(r, "execution", false, e.error);
      r.issues.push_back("execution failed: " + e.error);
    } else {
      r.level = std::string(kLevelStructural);
      r.score = 0.35;
      AddCheck(r, "compilation", false, e.error);
      r.issues.push_back("compilation failed: " + e.error);
      r.retry_hint = "Code failed to compile. Error:\n" + e.error +
                     "\nFix the error and provide complete, corrected code.";
    }
    // A lint check is added only when the executor actually linted, and it passes only with no
    // warnings.
    if (e.linted) {
      AddCheck(r, "lint", e.lint_issues.empty(),
               StrFormat("%lld warnings", static_cast<long long>(Size(e.lint_issues))));
    }
  } else {
    // Without execution, each lint issue costs 0.1 and each violation 0.05 from 0.7, with a floor
    // of 0.3. One lint issue and two violations give 0.5, which fails.
    r.level = std::string(kLevelStructural);
    r.score = 0.7 - 0.1 * static_cast<double>(lint.size()) -
              0.05 * static_cast<double>(violations.size());
    if (r.score < 0.3) r.score = 0.3;
  }
  if (!cleanup_error.empty()) AddCheck(r, "cleanup", false, cleanup_error);

  // Only scores above 0.5 take this further 0.03 per violation, and the result never drops below
  // 0.5. An executed 0.9 with two violations becomes 0.84. A structural 0.7 with one violation
  // goes 0.65, then 0.62, and still passes.
  if (!violations.empty() && r.score > 0.5) {
    r.score = r.score - 0.03 * static_cast<double>(violations.size());
    if (r.score < 0.5) r.score = 0.5;
  }
  // At 0.6 and up the answer passes, so the 0.5 of a failed run and the 0.35 of a failed compile
  // both fail.
  r.passed = r.score >= 0.6;
  return r;
}

VerifyResult VerifyRankingResponse(std::string_view response) {
  VerifyResult r;
  r.level = std::string(kLevelStructural);
  r.score = 0.8;

  // Any substring "1." to "10." or "1)" to "10)" counts, wherever it appears in the text.
  bool numbered = false;
  for (int n = 1; n <= 10 && !numbered; ++n) {
    std::string num = std::to_string(n);
    numbered = Contains(response, num + ".") || Contains(response, num + ")");
  }
  AddCheck(r, "numbered_list", numbered);
  if (!numbered) {
    r.score -= 0.2;
    r.issues.push_back("no numbered list — rankings should use numbered items");
  }

  bool metrics = HasMatch(DigitRunPattern(), response);
  AddCheck(r, "metrics", metrics);
  if (!metrics) {
    r.score -= 0.15;
    r.issues.push_back("no quantitative metrics — rankings should include numbers");
  }

  bool urls = Contains(response, "http://") || Contains(response, "https://");
  AddCheck(r, "urls", urls);
  if (!urls) {
    r.score -= 0.1;
    r.issues.push_back("no URLs — rankings should link to sources");
  }

  // The penalties are 0.2, 0.15 and 0.1. A numbered list with neither numbers nor URLs ends near
  // 0.55 and fails.
  r.passed = r.score >= 0.6;
  if (!r.passed) {
    r.retry_hint = "Format as numbered list with metrics in descending order and include URLs.";
  }
  return r;
}

VerifyResult VerifyReasoningResponse(std::string_view response) {
  VerifyResult r;
  r.level = std::string(kLevelStructural);
  r.score = 0.8;

  // Words are counted by utf8::Fields, and fewer than 20 costs 0.3, which on its own leaves 0.5
  // and fails.
  size_t words = utf8::Fields(response).size();
  bool substantive = words >= 20;
  AddCheck(r, "substantive", substantive, StrFormat("%zu words", words));
  if (!substantive) {
    r.score -= 0.3;
    r.issues.push_back("response too short for reasoning");
  }

  // One digit anywhere is evidence, and so is the case-sensitive phrase "because" or "data shows".
  bool evidence = HasMatch(DigitPattern(), response) || Contains(response, "because") ||
                  Contains(response, "data shows");
  AddCheck(r, "evidence", evidence);
  if (!evidence) {
    r.score -= 0.15;
    r.issues.push_back("no concrete evidence — reasoning should include specifics");
  }

  std::string lower = utf8::ToLower(response);
  int64_t hedges = 0;
  // Hedges are counted as substrings of the lowercased text, so "might" inside "mighty" counts
  // too. More than three hedges fails the check.
  for (std::string_view hedge : {"might", "perhaps", "possibly", "could be", "hard to say"}) {
    hedges += CountSubstr(lower, hedge);
  }
  bool direct = hedges <= 3;
  AddCheck(r, "directness", direct, StrFormat("%lld hedges", static_cast<long long>(hedges)));
  if (!direct) {
    r.score -= 0.1;
    r.issues.push_back("excessive hedging — be more direct");
  }

  r.passed = r.score >= 0.6;
  if (!r.passed) {
    r.retry_hint = "Provide a direct answer with concrete evidence. Lead with your conclusion.";
  }
  return r;
}

VerifyResult VerifySummaryResponse(std::string_view response) {
  VerifyResult r;
  r.level = std::string(kLevelStructural);
  r.score = 0.8;

  size_t words = utf8::Fields(response).size();
  // Up to 500 words passes. This checker never sets a retry hint, so a failing summary gives the
  // retry prompt only its issues.
  bool concise = words <= 500;
  AddCheck(r, "concise", concise, StrFormat("%zu words", words));
  if (!concise) {
    r.score -= 0.2;
    r.issues.push_back(StrFormat("summary is %zu words — should be under 200", words));
  }

  std::string lower = utf8::ToLower(response);
  bool no_restate = !StartsWith(lower, "you asked") && !StartsWith(lower, "the question");
  AddCheck(r, "no_restate", no_restate);
  if (!no_restate) {
    r.score -= 0.1;
    r.issues.push_back("starts by restating the question — jump to the answer");
  }

  r.passed = r.score >= 0.6;
  return r;
}

VerifyResult VerifyGeneralResponse(std::string_view response) {
  VerifyResult r;
  r.level = std::string(kLevelStructural);
  // An answer of only whitespace counts as empty, scores 0 and fails; any other answer passes at
  // 0.8.
  bool not_empty = !utf8::TrimSpace(response).empty();
  AddCheck(r, "not_empty", not_empty);
  if (not_empty) {
    r.score = 0.8;
    r.passed = true;
  } else {
    r.score = 0;
    r.passed = false;
    r.issues.push_back("empty response");
    r.retry_hint = "Please provide a response.";
  }
  return r;
}

VerifyResult VerifyResponse(std::string_view response, std::string_view task_type,
                            CodeExecutor& executor) {
  // Task types are compared exactly, any unlisted type gets the general check, and only coding
  // uses the executor.
  if (task_type == "coding") return VerifyCodeResponse(response, executor);
  if (task_type == "ranking") return VerifyRankingResponse(response);
  if (task_type == "reasoning") return VerifyReasoningResponse(response);
  if (task_type == "summarization") return VerifySummaryResponse(response);
  return VerifyGeneralResponse(response);
}

// The response text is not read. The prompt is built from the issues, then the compiler or runtime
// error, then the orphan-brace fix, then the retry hint, in that order.
std::string BuildRetryPrompt(std::string_view /*response*/, const VerifyResult& result) {
  std::string out = "Your previous response had issues:\n\n";
  bool orphan = false;
  for (const std::string& issue : result.issues) {
    out += "- ";
    out += issue;
    out += "\n";
    if (Contains(issue, "orphan closing brace")) orphan = true;
  }
  // The error appears only while an execution record is kept, so a run the machine could not
  // execute adds nothing here.
  if (result.exec.has_value() && !result.exec->error.empty()) {
    out += "\nCompiler/runtime error:\n";
    out += result.exec->error;
    out += "\n";
  }
  if (orphan) {
    out +=
        "\nSPECIFIC FIX NEEDED: You wrote `value, err := fn()` followed by a stray `}`. "
        "You need to add proper error handling: `if err != nil { return nil, err }` after the "
        "assignment.\n";
  }
  if (!result.retry_hint.empty()) {
    out += "\n";
    out += result.retry_hint;
    out += "\n";
  }
  return out;
}

}  // namespace qor::runtime
