#pragma once

#include <cstdint>
#include <string_view>

namespace qor::runtime {

// How many braces and parentheses a piece of code holds outside its string
// literals and comments.
struct BracketCounts {
  int64_t open_braces = 0;
  int64_t close_braces = 0;
  int64_t open_parens = 0;
  int64_t close_parens = 0;

  bool operator==(const BracketCounts&) const = default;
};

// Counts the brackets of `code` by the lexical rules of `language` (a fence
// word or detected language, lower case): "python" knows quoted and
// triple-quoted strings and "#" comments; "go", "javascript", "typescript",
// "java", "rust", "c", "cpp", "unknown" and "" know "//" and "/* */" comments,
// double-quoted strings, character literals (string literals in JavaScript
// and TypeScript) and back-quoted raw strings or template literals (Go,
// JavaScript, TypeScript). A quoted string ends at the end of its line; a
// comment or string left open runs to the end of the code. Any other language
// has every bracket counted. Pure; cannot fail.
BracketCounts CountBrackets(std::string_view language, std::string_view code);

}  // namespace qor::runtime
