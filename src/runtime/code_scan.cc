#include "runtime/code_scan.h"

#include <algorithm>
#include <string_view>

namespace qor::runtime {
namespace {

enum class Family { kRaw, kPython, kCLike };

struct Rules {
  Family family = Family::kRaw;
  bool single_quote_strings = false;  // '...' is a string, not a character literal
  bool backtick_strings = false;      // `...` is a raw string or template literal
  bool backtick_escapes = false;      // a backslash escapes inside `...`
};

Rules RulesFor(std::string_view language) {
  if (language == "python") return Rules{Family::kPython, true, false, false};
  if (language == "go") return Rules{Family::kCLike, false, true, false};
  if (language == "javascript" || language == "typescript") {
    return Rules{Family::kCLike, true, true, true};
  }
  if (language == "java" || language == "rust" || language == "c" || language == "cpp" ||
      language == "c++" || language == "unknown" || language.empty()) {
    return Rules{Family::kCLike, false, false, false};
  }
  return Rules{};
}

void CountByte(char c, BracketCounts& n) {
  switch (c) {
    case '{':
      ++n.open_braces;
      break;
    case '}':
      ++n.close_braces;
      break;
    case '(':
      ++n.open_parens;
      break;
    case ')':
      ++n.close_parens;
      break;
    default:
      break;
  }
}

// The position of the line feed that ends the line holding `from`, or the end.
size_t LineEnd(std::string_view code, size_t from) {
  size_t nl = code.find('\n', from);
  return nl == std::string_view::npos ? code.size() : nl;
}

// Just past a string opened by `quote` at `start` that may hold escapes and
// ends at the end of its line at the latest.
size_t QuotedEnd(std::string_view code, size_t start, char quote) {
  size_t j = start + 1;
  while (j < code.size()) {
    char c = code[j];
    if (c == '\\') {
      j += 2;
    } else if (c == quote) {
      return j + 1;
    } else if (c == '\n') {
      return j;
    } else {
      ++j;
    }
  }
  return code.size();
}

// Just past a delimiter-closed literal that may span lines (Go raw strings,
// template literals, triple-quoted strings).
size_t SpanningEnd(std::string_view code, size_t start, std::string_view delimiter, bool escapes) {
  size_t j = start + delimiter.size();
  while (j < code.size()) {
    if (escapes && code[j] == '\\') {
      j += 2;
    } else if (code.substr(j, delimiter.size()) == delimiter) {
      return j + delimiter.size();
    } else {
      ++j;
    }
  }
  return code.size();
}

// Just past the character literal that opens at `start` ('x', '\n', '\'',
// '\u{1F600}', one multi-byte character), or `start` when the quote opens
// none (a Rust lifetime, a stray apostrophe).
size_t CharLiteralEnd(std::string_view code, size_t start) {
  size_t j = start + 1;
  if (j >= code.size()) return start;
  if (code[j] == '\\') {
    for (size_t k = j + 2; k < code.size() && k <= start + 12; ++k) {
      if (code[k] == '\n') return start;
      if (code[k] == '\'') return k + 1;
    }
    return start;
  }
  if (code[j] == '\'' || code[j] == '\n') return start;
  auto lead = static_cast<unsigned char>(code[j]);
  size_t len = 1;
  if ((lead >> 5) == 0x6) {
    len = 2;
  } else if ((lead >> 4) == 0xE) {
    len = 3;
  } else if ((lead >> 3) == 0x1E) {
    len = 4;
  }
  if (j + len < code.size() && code[j + len] == '\'') return j + len + 1;
  return start;
}

}  // namespace

BracketCounts CountBrackets(std::string_view language, std::string_view code) {
  const Rules rules = RulesFor(language);
  BracketCounts n;
  size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    const std::string_view rest = code.substr(i);
    size_t next = i + 1;
    if (rules.family == Family::kCLike) {
      if (rest.starts_with("//")) {
        next = LineEnd(code, i);
      } else if (rest.starts_with("/*")) {
        size_t end = code.find("*/", i + 2);
        next = end == std::string_view::npos ? code.size() : end + 2;
      } else if (c == '"' || (c == '\'' && rules.single_quote_strings)) {
        next = QuotedEnd(code, i, c);
      } else if (c == '\'') {
        next = std::max(CharLiteralEnd(code, i), i + 1);
      } else if (c == '`' && rules.backtick_strings) {
        next = SpanningEnd(code, i, "`", rules.backtick_escapes);
      } else {
        CountByte(c, n);
      }
    } else if (rules.family == Family::kPython) {
      if (c == '#') {
        next = LineEnd(code, i);
      } else if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
        next = SpanningEnd(code, i, rest.substr(0, 3), true);
      } else if (c == '"' || c == '\'') {
        next = QuotedEnd(code, i, c);
      } else {
        CountByte(c, n);
      }
    } else {
      CountByte(c, n);
    }
    i = std::min(next, code.size());
  }
  return n;
}

}  // namespace qor::runtime
