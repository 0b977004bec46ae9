/*
 * Sorts free text into a task type and a tool error message into a context error class by plain
 * substring search. ClassifyTaskType lower-cases the task once, then tries each category in a
 * fixed order and returns the first that matches. ClassifyToolError searches the raw message, so
 * its matching is case-sensitive. Both use ContainsAny.
 */
#include "runtime/classify.h"

#include <algorithm>

#include "base/utf8.h"

namespace qor::runtime {
namespace {

// True when any needle occurs anywhere in text, even inside a word, so "top" matches "laptop".
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

std::string ClassifyTaskType(std::string_view task) {
  std::string t = utf8::ToLower(task);
  int sequence_words = 0;
  for (std::string_view w : {"and then", "after that", "step by step", "first", "finally"}) {
    if (t.find(w) != std::string::npos) ++sequence_words;
  }
  // Each sequence phrase counts once however often it appears, so two different phrases or three
  // commas are needed; "a, b, c, d" has three commas and is multi_step.
  if (sequence_words >= 2 || std::count(t.begin(), t.end(), ',') >= 3) return "multi_step";
  if (ContainsAny(
          t, {"top", "best", "most popular", "rank", "compare", "versus", "which is better"})) {
    return "ranking";
  }
  if (ContainsAny(t, {"write code", "function", "implement", "debug", "fix the bug",
                      "write a script", "refactor", "algorithm"})) {
    return "coding";
  }
  if (ContainsAny(t, {"summarize", "summary", "tldr", "overview", "key points", "recap"})) {
    return "summarization";
  }
  if (ContainsAny(t, {"why", "explain", "analyze", "evaluate", "should i", "pros and cons"})) {
    return "reasoning";
  }
  // "get" also matches inside words such as "target".
  if (ContainsAny(t, {"find", "search", "list", "get", "show me", "look up", "fetch", "what is"})) {
    return "retrieval";
  }
  return "general";
}

context::ErrorType ClassifyToolError(const Error& err) {
  const std::string& text = err.message();
  if (ContainsAny(text, {"missing required params", "params required"})) {
    return context::ErrorType::kToolMisuse;
  }
  // Misuse is checked first, so a text holding both "params required" and "no handler" is
  // kToolMisuse.
  if (text.find("no handler") != std::string::npos) return context::ErrorType::kToolNotFound;
  return context::ErrorType::kToolFailed;
}

}  // namespace qor::runtime
