/*
 * Table-driven check that CountBrackets skips comments and literals by each language's rules, and
 * counts every bracket when the language word matches no rule set.
 */
#include "runtime/code_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::runtime {
namespace {

TEST(CountBracketsTest, SkipsStringsAndCommentsByLanguage) {
  struct Case {
    std::string language, code;
    // Expected counts in field order: open braces, close braces, open parens, close parens.
    BracketCounts want;  // { } ( )
  };
  // The rust row works because CharLiteralEnd returns its start for 'a, so only the apostrophe is
  // stepped over. The bash and py rows match no rule set, so brackets inside their strings and
  // comments are counted too.
  const Case cases[] = {
      {"go", "func f() {\n}", {1, 1, 1, 1}},
      {"go", "fmt.Println(\"{\") // }", {0, 0, 1, 1}},
      {"go", "x := `{\n(` + \"\\\"{\"", {0, 0, 0, 0}},
      {"go", "r := '{' + '\\'' + '\xC3\xA9' + '}'", {0, 0, 0, 0}},
      {"go", "/* { ( */ a /* unclosed {", {0, 0, 0, 0}},
      {"go", "s := \"{\nt := ( ", {0, 0, 1, 0}},  // a string ends with its line
      {"unknown", "f(\"(\") // )", {0, 0, 1, 1}},
      {"", "'}' {", {1, 0, 0, 0}},
      {"c", "`{`", {1, 0, 0, 0}},  // no back-quoted strings in C
      {"rust", "fn f<'a>(x: &'a T) { }", {1, 1, 1, 1}},
      {"javascript", "f('{', \"(\", `}${x}`)", {0, 0, 1, 1}},
      {"typescript", "g(`\\`{`)", {0, 0, 1, 1}},
      {"python", "print(\"{\", '}') # (", {0, 0, 1, 1}},
      {"python", "d = {'''\n}''': \"\"\"(\"\"\"}", {1, 1, 0, 0}},
      {"python", "s = 'it\\'s {'", {0, 0, 0, 0}},
      {"python", "x = \"{ // not a comment\" + f()", {0, 0, 1, 1}},
      {"bash", "echo \"{\" # (", {1, 0, 1, 0}},
      {"py", "print(\"{\")", {1, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    // One test body runs every row, so the trace labels any failure with that row's language and
    // code.
    SCOPED_TRACE(c.language + ": " + c.code);
    EXPECT_EQ(CountBrackets(c.language, c.code), c.want);
  }
}

}  // namespace
}  // namespace qor::runtime
