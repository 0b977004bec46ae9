/*
 * Shapes prompts and answers by task type. For prompts, EnhanceSystemPrompt appends a rule block,
 * and OptimizePrompt appends a constraints note unless the prompt already contains a precise
 * phrase. For answers, CleanResponse strips stock openers and closers and then runs a per-task
 * cleaner. Separate helpers remove repeated prose lines outside code fences, drop test requests
 * from a prompt, and rewrite Go code inside fences to insert error checks. Task types are plain
 * strings compared exactly; an unknown type gets the general rules and constraints.
 */
#include "runtime/quality.h"

#include <array>
#include <set>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "re2/re2.h"
#include "runtime/code_scan.h"
#include "runtime/lines.h"

namespace qor::runtime {
namespace {

// One task type's constraint sentences; OptimizePrompt joins them into a bracketed note.
struct Constraints {
  std::string_view task_type;
  std::vector<std::string_view> lines;
};

// Built once on first use and never freed. Only the first entry with a matching type is used, and
// types not listed fall back to kGeneralConstraints.
const std::vector<Constraints>& ConstraintTable() {
  static const auto* table = new std::vector<Constraints>{
      {"coding",
       {"Write ONLY the code that directly solves this. No unnecessary abstractions.",
        "Do NOT include explanatory comments unless the logic is non-obvious.",
        "Do NOT wrap in unnecessary classes or design patterns unless asked.",
        "Use the simplest correct approach. Fewer lines = better.",
        "Include error handling only where it matters for correctness.",
        "If a standard library solution exists, use it instead of writing custom code."}},
      {"ranking",
       {"Return results in a clear numbered list with the key metric (e.g. stars, downloads) "
        "next to each item.",
        "Rank by the objective metric, not by your opinion.",
        "Include a direct link/URL for each item when available.",
        "Keep descriptions to one sentence each."}},
      {"reasoning",
       {"Lead with the conclusion, then explain why.",
        "Use concrete evidence, not general statements.",
        "If there are trade-offs, state them explicitly.",
        "Keep the response focused — don't pad with background the user already knows."}},
      {"retrieval",
       {"Return the requested data directly.", "Do NOT add commentary unless asked.",
        "Format data consistently (same structure for each item)."}},
      {"multi_step",
       {"Break your response into clear numbered steps.",
        "Complete each step fully before moving to the next.",
        "If a step requires a tool call, make the call before continuing."}},
      {"summarization",
       {"Start with a one-sentence summary of the main point.",
        "Use bullet points for supporting details.", "Do NOT restate the question or add preamble.",
        "Keep it under 200 words unless asked for more."}},
  };
  return *table;
}

// Used by OptimizePrompt for every task type not found in the table, including an empty type.
constexpr std::array<std::string_view, 2> kGeneralConstraints = {
    "Be direct. Lead with the answer, not the preamble.",
    "If you're not sure about something, say so explicitly rather than guessing."};

// These phrases are lower-case and are matched against the lower-cased prompt, so the match
// ignores case. Finding any one of them leaves the prompt untouched.
constexpr std::string_view kPrecisePhrases[] = {"respond in json", "return only",  "format as",
                                                "do not include",  "exactly",      "strictly",
                                                "output format:",  "constraints:", "requirements:"};

constexpr std::string_view kOpeners[] = {
    "Sure! ",
    "Sure, ",
    "Sure thing! ",
    "Of course! ",
    "Of course, ",
    "Certainly! ",
    "Certainly, ",
    "Absolutely! ",
    "Absolutely, ",
    "Great question! ",
    "Great question, ",
    "That's a great question! ",
    "I'd be happy to help! ",
    "I'd be happy to help. ",
    "I'd be happy to ",
    "I would be happy to ",
    "Let me help you with that. ",
    "Let me help you with that! ",
    "Here's what I found: ",
    "Here's what I found:\n",
    "Here is what I found:\n",
    "Based on the information provided, ",
    "Based on the data provided, ",
    "Based on the provided data, ",
};

// Each closer includes its blank line. At most one closer is removed, and only when it ends the
// text exactly, so a trailing newline or space prevents the match.
constexpr std::string_view kClosers[] = {
    "\n\nLet me know if you have any questions!",
    "\n\nLet me know if you need anything else!",
    "\n\nLet me know if you'd like more details!",
    "\n\nLet me know if you want me to elaborate!",
    "\n\nFeel free to ask if you have any questions!",
    "\n\nFeel free to ask for more details!",
    "\n\nHope this helps!",
    "\n\nI hope this helps!",
    "\n\nIs there anything else you'd like to know?",
    "\n\nIs there anything else I can help with?",
    "\n\nWould you like me to explain anything further?",
};

// Removed only by CleanReasoningResponse.
constexpr std::string_view kReasoningOpeners[] = {
    "This is a complex topic, but ",
    "This is a nuanced question, but ",
    "There are many factors to consider, but ",
    "It depends on many factors, but ",
};

// Removed only by CleanSummaryResponse.
constexpr std::string_view kSummaryOpeners[] = {
    "In summary, ",
    "To summarize, ",
    "In conclusion, ",
    "To conclude, ",
};

// Each rule block starts with a newline so it begins on its own line after the system prompt.
constexpr std::string_view kCodingRules =
    "\nRESPONSE QUALITY RULES:\n"
    "- Write minimal, correct code. No unnecessary abstractions or patterns.\n"
    "- Use standard library functions when available instead of custom implementations.\n"
    "- No filler comments like \"// This function does X\" — only comment non-obvious logic.\n"
    "- Do NOT wrap simple functions in classes unless the user asks for OOP.\n"
    "- If the solution is 5 lines, don't write 50.\n"
    "\n"
    "CRITICAL GO SYNTAX RULES:\n"
    "- ALWAYS include proper error handling: if err != nil { return ..., err }\n"
    "- NEVER leave a closing brace } on its own after an assignment line.\n"
    "- ALL braces must be balanced — count them before responding.\n"
    "- Do NOT put test code (import \"testing\") in the same code block as the main code.\n"
    "- If the user asks for tests, put them in a SEPARATE code block labeled "
    "\"// main_test.go\".\n"
    "- The main code block should be self-contained and compilable on its own.";

constexpr std::string_view kRankingRules =
    "\nRESPONSE QUALITY RULES:\n"
    "- Return a numbered list with the ranking metric (stars, downloads, etc.) next to each "
    "item.\n"
    "- Rank by objective data, not opinion.\n"
    "- Keep descriptions to one sentence per item.\n"
    "- Include URLs when available.\n"
    "- Do NOT add lengthy explanations for why each item is popular unless asked.";

constexpr std::string_view kReasoningRules =
    "\nRESPONSE QUALITY RULES:\n"
    "- Lead with your conclusion in the first sentence.\n"
    "- Support with concrete evidence, not generalities.\n"
    "- State trade-offs explicitly.\n"
    "- Do NOT pad with background information the user likely already knows.\n"
    "- Be direct. Short paragraphs. No filler.";

constexpr std::string_view kSummaryRules =
    "\nRESPONSE QUALITY RULES:\n"
    "- First sentence = the main takeaway.\n"
    "- Use bullet points for supporting details.\n"
    "- Under 200 words unless asked for more.\n"
    "- Do NOT restate the question.";

// Used for every task type without its own block, including retrieval and multi_step, which have
// constraint lines in ConstraintTable but no rule block.
constexpr std::string_view kGeneralRules =
    "\nRESPONSE QUALITY RULES:\n"
    "- Be direct. Answer first, explain second.\n"
    "- Do NOT start with \"Sure!\", \"Of course!\", \"Great question!\", or similar filler.\n"
    "- Do NOT end with \"Let me know if you have questions!\" or similar.\n"
    "- If uncertain, say so explicitly instead of guessing.\n"
    "- Keep responses focused on what was asked.";

// A plain, case-sensitive substring search that returns true on the first hit.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Removes the first opener the text begins with and upper-cases the character
// that follows (an invalid byte stays as it is).
template <size_t N>
std::string StripOpener(std::string_view text, const std::string_view (&openers)[N]) {
  // Only the first matching opener is removed; for example, "Sure! here it is" becomes "Here it
  // is". If the opener is the whole text, the result is empty, and CleanResponse then falls back
  // to the original answer.
  for (std::string_view opener : openers) {
    if (!text.starts_with(opener)) continue;
    std::string_view rest = text.substr(opener.size());
    if (rest.empty()) return "";
    size_t len = 0;
    int32_t cp = utf8::DecodeAt(rest, 0, &len);
    if (cp < 0) return std::string(rest);
    std::string out;
    // The extra 4 bytes leave room for an upper-case form that encodes longer than the original,
    // up to a full four-byte UTF-8 sequence.
    out.reserve(rest.size() + 4);
    utf8::Append(out, utf8::SimpleUpper(static_cast<char32_t>(cp)));
    out.append(rest.substr(len));
    return out;
  }
  return std::string(text);
}

// Compiled once. Latin-1 encoding makes RE2 treat each byte as a character, so invalid UTF-8 in
// answers can still match. Group 1 is the opening fence with an optional go tag and its line
// break. Group 2 is the body, matched lazily up to the next fence, and group 3 is that closing
// fence. (?s) lets the body span lines.
const RE2& GoFenceRegex() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2("(?s)(```(?:go)?\\s*\n)(.*?)(```)", options);
  }();
  return *re;
}

}  // namespace

QualityConfig DefaultQualityConfig() { return QualityConfig{}; }

// Unknown types, including retrieval and multi_step, get the general block. Blocks are appended
// directly and rely on their leading newline.
std::string EnhanceSystemPrompt(std::string_view system_prompt, std::string_view task_type) {
  std::string_view rules = kGeneralRules;
  if (task_type == "coding") {
    rules = kCodingRules;
  } else if (task_type == "ranking") {
    rules = kRankingRules;
  } else if (task_type == "reasoning") {
    rules = kReasoningRules;
  } else if (task_type == "summarization") {
    rules = kSummaryRules;
  }
  return StrCat({system_prompt, rules});
}

std::string OptimizePrompt(std::string_view prompt, std::string_view task_type) {
  // A prompt containing any precise phrase is returned unchanged, with no constraints added.
  if (IsPrecisePrompt(prompt)) return std::string(prompt);
  // Starts from the general lines and replaces them with the first table entry whose type matches
  // exactly.
  std::vector<std::string_view> lines(kGeneralConstraints.begin(), kGeneralConstraints.end());
  for (const Constraints& c : ConstraintTable()) {
    if (c.task_type == task_type) {
      lines = c.lines;
      break;
    }
  }
  std::string out(prompt);
  // For example, retrieval appends a blank line, then "[Quality constraints: " followed by its
  // three sentences separated by single blanks, then "]".
  out += "\n\n[Quality constraints: ";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ' ';
    out += lines[i];
  }
  out += ']';
  return out;
}

bool IsPrecisePrompt(std::string_view prompt) {
  std::string lower = utf8::ToLower(prompt);
  for (std::string_view phrase : kPrecisePhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Drops any line whose trimmed, lower-cased text mentions one of these test requests or starts
// with "- test "; other uses of "test" keep the line. Kept lines keep their original spacing.
std::string StripTestInstructions(std::string_view prompt) {
  std::vector<std::string_view> kept;
  for (std::string_view line : SplitLines(prompt)) {
    std::string lower = utf8::ToLower(utf8::TrimSpace(line));
    if (ContainsAny(lower, {"unit test", "include test", "write test", "add test"}) ||
        lower.starts_with("- test ")) {
      continue;
    }
    kept.push_back(line);
  }
  return JoinLines(kept);
}

std::string CleanResponse(std::string_view answer, std::string_view task_type,
                          const QualityConfig& config) {
  // A disabled config returns the answer untouched and skips even the final trim.
  if (!config.enabled) return std::string(answer);
  std::string text(answer);
  if (config.strip_boilerplate) text = StripBoilerplate(text);
  if (task_type == "coding") {
    text = CleanCodeResponse(text, config);
  } else if (task_type == "reasoning") {
    text = CleanReasoningResponse(text);
  } else if (task_type == "summarization") {
    text = CleanSummaryResponse(text);
  }
  // When cleaning leaves only whitespace, the original answer is returned instead, so an answer
  // made entirely of boilerplate is never emptied.
  std::string_view trimmed = utf8::TrimSpace(text);
  if (trimmed.empty()) return std::string(answer);
  return std::string(trimmed);
}

// The opener is stripped first, then at most one closer from the end; the first closer in list
// order that matches wins.
std::string StripBoilerplate(std::string_view text) {
  std::string out = StripOpener(text, kOpeners);
  for (std::string_view closer : kClosers) {
    if (out.ends_with(closer)) {
      out.resize(out.size() - closer.size());
      break;
    }
  }
  return out;
}

std::string CleanReasoningResponse(std::string_view text) {
  return StripOpener(text, kReasoningOpeners);
}

std::string CleanSummaryResponse(std::string_view text) {
  return StripOpener(text, kSummaryOpeners);
}

// A line counts as a fence when its trimmed text starts with ```, and `blocks` counts only closed
// blocks. Once a block has closed and drop_prose_after_code is set, prose outside blocks is
// dropped, except blank lines and lines starting with Note:, Important: or Warning:. Prose before
// the first block always stays, as does the content of an unclosed block.
std::string CleanCodeResponse(std::string_view text, const QualityConfig& config) {
  std::vector<std::string_view> out;
  bool in_block = false;
  int64_t blocks = 0;
  for (std::string_view line : SplitLines(text)) {
    std::string_view t = utf8::TrimSpace(line);
    if (t.starts_with("```")) {
      if (in_block) ++blocks;
      out.push_back(line);
      in_block = !in_block;
    } else if (in_block) {
      out.push_back(line);
    } else if (config.drop_prose_after_code && blocks > 0) {
      if (t.empty() || t.starts_with("Note:") || t.starts_with("Important:") ||
          t.starts_with("Warning:")) {
        out.push_back(line);
      }
    } else {
      out.push_back(line);
    }
  }
  return JoinLines(out);
}

// Outside fences, lines are compared by their trimmed, lower-cased text; the first occurrence
// stays and later ones are dropped. Keys under 10 bytes are never recorded, so blank lines and
// short lines such as "---" can repeat freely.
std::string DeduplicateResponse(std::string_view text) {
  std::set<std::string> seen;
  std::vector<std::string_view> out;
  bool in_block = false;
  for (std::string_view line : SplitLines(text)) {
    // Code repeats lines on purpose (two error checks, two closing lines):
    // fences and the lines between them always stay and record no key.
    if (utf8::TrimSpace(line).starts_with("```")) {
      in_block = !in_block;
      out.push_back(line);
      continue;
    }
    if (in_block) {
      out.push_back(line);
      continue;
    }
    std::string key = utf8::ToLower(utf8::TrimSpace(line));
    if (key.size() < 10) {
      out.push_back(line);
    } else if (seen.insert(std::move(key)).second) {
      out.push_back(line);
    }
  }
  return JoinLines(out);
}

// Walks fenced blocks left to right and copies the text between them unchanged. The regex admits
// only a go tag or no tag. A tagged block, or an untagged block whose content looks like Go or
// like no known language, has its body rewritten by AutoFixGoCode with its fences kept. Untagged
// blocks detected as python or javascript are copied as they are.
std::string AutoFixCodeInResponse(std::string_view text) {
  const RE2& re = GoFenceRegex();
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  re2::StringPiece groups[4];
  // Every match spans at least six bytes, so the scan always advances.
  while (pos < text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                       RE2::UNANCHORED, groups, 4)) {
    // The groups point into `text`, so match offsets come from pointer differences.
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    std::string_view open(groups[1].data(), groups[1].size());
    std::string_view body(groups[2].data(), groups[2].size());
    std::string_view close(groups[3].data(), groups[3].size());
    std::string_view t = utf8::TrimSpace(open);
    if (t.starts_with("```")) t.remove_prefix(3);
    std::string lang(utf8::TrimSpace(t));
    if (lang.empty()) lang = DetectCodeLanguageFromContent(body);
    if (lang == "go" || lang.empty()) {
      out.append(open);
      out.append(AutoFixGoCode(body));
      out.append(close);
    } else {
      out.append(text.substr(start, end - start));
    }
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Makes two line rewrites. A lone "}" right after an err assignment becomes an if err != nil block
// returning nil, err. A return mentioning err right after a "}" that closes an io.EOF or break
// check is wrapped in an if err != nil block. Both checks read the original lines, not the
// rewritten output, and inserted lines reuse the indent of the line they are based on.
std::string AutoFixGoCode(std::string_view code) {
  std::vector<std::string_view> lines = SplitLines(code);
  std::vector<std::string> out;
  out.reserve(lines.size());
  // Turning a "}" into an error check removes a closing brace, which repairs
  // only code that has one too many; balanced code (a loop whose last
  // statement assigns err) keeps its brace.
  const BracketCounts brackets = CountBrackets("go", code);
  const bool surplus_close = brackets.close_braces > brackets.open_braces;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = utf8::TrimSpace(line);
    // For example, with one surplus '}', "\tx, err := f()" followed by "}" becomes "\tif err !=
    // nil {", "\t\treturn nil, err", "\t}". The brace line itself is replaced.
    if (surplus_close && i > 0 && t == "}") {
      std::string_view prev = lines[i - 1];
      std::string_view prev_t = utf8::TrimSpace(prev);
      if (ContainsAny(prev_t, {", err :=", ", err ="})) {
        std::string_view indent = GetIndent(prev);
        std::string_view unit = IndentUnit(indent);
        out.push_back(StrCat({indent, "if err != nil {"}));
        out.push_back(StrCat({indent, unit, "return nil, err"}));
        out.push_back(StrCat({indent, "}"}));
        continue;
      }
    }
    // Lines starting with "if " or "//" are excluded, so an existing check or a comment is not
    // wrapped.
    if (t.find("return") != std::string_view::npos && t.find("err") != std::string_view::npos &&
        !t.starts_with("if ") && !t.starts_with("//") && i >= 2 &&
        utf8::TrimSpace(lines[i - 1]) == "}" &&
        ContainsAny(utf8::TrimSpace(lines[i - 2]), {"io.EOF", "break"})) {
      std::string_view indent = GetIndent(line);
      std::string_view unit = IndentUnit(indent);
      out.push_back(StrCat({indent, "if err != nil {"}));
      out.push_back(StrCat({indent, unit, t}));
      out.push_back(StrCat({indent, "}"}));
      continue;
    }
    out.emplace_back(line);
  }
  return JoinLines(out);
}

// Returns the leading blanks and tabs; a line made only of whitespace is returned whole.
std::string_view GetIndent(std::string_view line) {
  size_t n = line.find_first_not_of(" \t");
  return n == std::string_view::npos ? line : line.substr(0, n);
}

// Any tab in the indent means tab indentation; otherwise the unit is four spaces, whatever the
// existing width.
std::string_view IndentUnit(std::string_view indent) {
  return indent.find('\t') != std::string_view::npos ? "\t" : "    ";
}

// Tests run in order, so Go wins: a body starting with "import " is Python only if it contains
// neither "func " nor ":= ". These are substring tests over the whole body. The empty result,
// meaning nothing matched, is treated like Go by AutoFixCodeInResponse.
std::string DetectCodeLanguageFromContent(std::string_view code) {
  std::string_view t = utf8::TrimSpace(code);
  if (t.starts_with("package ") || ContainsAny(t, {"func ", ":= "})) return "go";
  if (t.starts_with("import ") || t.starts_with("from ") || t.starts_with("def ")) {
    return "python";
  }
  if (ContainsAny(t, {"const ", "let ", "=> "})) return "javascript";
  return "";
}

}  // namespace qor::runtime
