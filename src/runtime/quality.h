#pragma once

#include <string>
#include <string_view>

// Answer quality: prompt constraints by task type, cleaning of answers,
// de-duplication and repair of a common Go fault. All functions are pure,
// cannot fail and may run on any thread. Lines are the pieces between "\n"
// and are joined again with "\n".
namespace qor::runtime {

// Cleaning switches for CleanResponse.
struct QualityConfig {
  bool check_format = true;            // not consulted by the cleaning functions
  bool enabled = true;                 // false: CleanResponse returns its input untouched
  bool trim_padding = true;            // not consulted by the cleaning functions
  bool strip_boilerplate = true;       // remove filler openers and closers
  bool drop_prose_after_code = false;  // coding: drop prose after the first block

  bool operator==(const QualityConfig&) const = default;
};

// The first four switches on, drop_prose_after_code off.
QualityConfig DefaultQualityConfig();

// The system prompt followed directly by the task type's quality-rule block.
std::string EnhanceSystemPrompt(std::string_view system_prompt, std::string_view task_type);
// The prompt unchanged when it is precise, else followed by
// "\n\n[Quality constraints: ...]" with the task type's constraint lines.
std::string OptimizePrompt(std::string_view prompt, std::string_view task_type);
// True when the lower-cased prompt states its own format or constraints.
bool IsPrecisePrompt(std::string_view prompt);
// The prompt without the lines that ask for tests.
std::string StripTestInstructions(std::string_view prompt);

// Cleans a final answer by task type; returns the untrimmed input when the
// cleaned text is empty.
std::string CleanResponse(std::string_view answer, std::string_view task_type,
                          const QualityConfig& config);
// Removes one filler opener (upper-casing the next character) and one closer.
std::string StripBoilerplate(std::string_view text);
std::string CleanReasoningResponse(std::string_view text);
std::string CleanSummaryResponse(std::string_view text);
// With drop_prose_after_code, drops prose lines after the first complete
// fenced block except empty ones and "Note:", "Important:", "Warning:" lines.
std::string CleanCodeResponse(std::string_view text, const QualityConfig& config);

// Drops repeated prose lines whose trimmed, lower-cased key is at least 10
// bytes. Fence lines (trimmed, beginning "```") and the lines of fenced code
// blocks are always kept and never count as seen.
std::string DeduplicateResponse(std::string_view text);

// Applies AutoFixGoCode to every fenced block that is Go (by its fence word
// or, unlabelled, by its content).
std::string AutoFixCodeInResponse(std::string_view text);
// Guards an orphan "}" after an error assignment (only when the code has more
// closing than opening braces outside strings and comments) and an unguarded
// error return after an end-of-input break with "if err != nil { ... }".
std::string AutoFixGoCode(std::string_view code);
// The line's leading run of spaces and tabs.
std::string_view GetIndent(std::string_view line);
// "\t" when the indent holds a tab, else four spaces.
std::string_view IndentUnit(std::string_view indent);
// "go", "python", "javascript" or "" by simple content rules.
std::string DetectCodeLanguageFromContent(std::string_view code);

}  // namespace qor::runtime
