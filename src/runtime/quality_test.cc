/*
 * Table-driven gtest cases pin the exact output of the quality functions, down to byte counts,
 * spacing, line endings and UTF-8 handling. Each test builds an array of cases and runs each check
 * under SCOPED_TRACE, so a failure names the case that broke. Expected values are whole strings
 * compared with EXPECT_EQ, so any change to a rule text or cleaning step shows up here. The tests
 * share no state and need no order.
 */
#include "runtime/quality.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::runtime {
namespace {

TEST(EnhanceSystemPromptTest, RuleBlocksByTaskType) {
  struct Case {
    std::string task_type;
    size_t size;
  };
  // Sizes are byte lengths of the rule block alone, because the system prompt is empty. "Coding"
  // has the same 314-byte size as retrieval, multi_step and general, not the 867 of "coding", so
  // the task type match is case-sensitive.
  const Case cases[] = {{"coding", 867},        {"ranking", 310},   {"reasoning", 272},
                        {"summarization", 178}, {"retrieval", 314}, {"multi_step", 314},
                        {"general", 314},       {"Coding", 314}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task_type);
    std::string block = EnhanceSystemPrompt("", c.task_type);
    EXPECT_EQ(block.size(), c.size);
    // Every block begins with its own newline and has no trailing one, so the caller's prompt
    // needs no separator and nothing dangles at the end.
    EXPECT_TRUE(block.starts_with("\nRESPONSE QUALITY RULES:\n- "));
    EXPECT_FALSE(block.ends_with("\n"));
    // The prompt is prefixed as is, with nothing inserted: "SYS" plus the block.
    EXPECT_EQ(EnhanceSystemPrompt("SYS", c.task_type), "SYS" + block);
  }
  EXPECT_EQ(EnhanceSystemPrompt("S", "summarization"),
            "S\nRESPONSE QUALITY RULES:\n"
            "- First sentence = the main takeaway.\n"
            "- Use bullet points for supporting details.\n"
            "- Under 200 words unless asked for more.\n"
            "- Do NOT restate the question.");
}

TEST(OptimizePromptTest, AppendsConstraintsUnlessPrecise) {
  struct Case {
    std::string prompt;
    std::string task_type;
    std::string want;
  };
  // Expected suffix for "general", for an unknown type ("weird") and for the empty type alike.
  const std::string general =
      "\n\n[Quality constraints: Be direct. Lead with the answer, not the preamble. If you're "
      "not sure about something, say so explicitly rather than guessing.]";
  // The second case shows a precise prompt ("RETURN ONLY") coming back unchanged, with no
  // constraint suffix.
  const Case cases[] = {
      {"Top web frameworks", "ranking",
       "Top web frameworks\n\n[Quality constraints: Return results in a clear numbered list with "
       "the key metric (e.g. stars, downloads) next to each item. Rank by the objective metric, "
       "not by your opinion. Include a direct link/URL for each item when available. Keep "
       "descriptions to one sentence each.]"},
      {"Top web frameworks, RETURN ONLY names", "ranking", "Top web frameworks, RETURN ONLY names"},
      {"Hello", "general", "Hello" + general},
      {"Hello", "weird", "Hello" + general},
      {"Hello", "", "Hello" + general},
      {"Why?", "reasoning",
       "Why?\n\n[Quality constraints: Lead with the conclusion, then explain why. Use concrete "
       "evidence, not general statements. If there are trade-offs, state them explicitly. Keep "
       "the response focused \xE2\x80\x94 don't pad with background the user already knows.]"},
      {"List files", "retrieval",
       "List files\n\n[Quality constraints: Return the requested data directly. Do NOT add "
       "commentary unless asked. Format data consistently (same structure for each item).]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt + "/" + c.task_type);
    EXPECT_EQ(OptimizePrompt(c.prompt, c.task_type), c.want);
  }
}

TEST(IsPrecisePromptTest, PhrasesAfterLowerCasing) {
  struct Case {
    std::string prompt;
    bool want;
  };
  // These cases show phrase matching after lower-casing: "EXACTLY" and "Output Format:" match,
  // while "exact" alone, the double-spaced "format  as" and the empty prompt do not.
  const Case cases[] = {
      {"Respond in JSON please", true},
      {"Do it EXACTLY", true},
      {"Output Format: csv", true},
      {"CONSTRAINTS: none", true},
      {"requirements: x", true},
      {"format  as", false},
      {"exact", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(IsPrecisePrompt(c.prompt), c.want);
  }
}

TEST(StripTestInstructionsTest, DropsLinesAskingForTests) {
  // Four lines go: the bullet asking for unit tests, the indented bullet, the upper-case request
  // and the CRLF line, whose "\r" goes with it. "testable" and "tests are optional" stay, so only
  // phrasings that ask for tests count.
  EXPECT_EQ(StripTestInstructions("Implement a parser.\n"
                                  "- Include Unit Tests for all cases\n"
                                  "Make it testable.\n"
                                  "  - test edge cases\n"
                                  "Please WRITE TESTS too\n"
                                  "add tests\r\n"
                                  "- tests are optional\n"
                                  "end"),
            "Implement a parser.\nMake it testable.\n- tests are optional\nend");
  // Empty input yields empty output, not a stray newline.
  EXPECT_EQ(StripTestInstructions(""), "");
}

TEST(CleanResponseTest, CleansByTaskType) {
  // Each variant copies the defaults and flips one switch, so a case differs from the default in
  // exactly one way.
  QualityConfig def = DefaultQualityConfig();
  QualityConfig off = def;
  off.enabled = false;
  QualityConfig no_strip = def;
  no_strip.strip_boilerplate = false;
  struct Case {
    std::string name;
    std::string answer;
    std::string task_type;
    QualityConfig config;
    std::string want;
  };
  // Several cases trace the empty-result rule. "Sure! " loses its opener and would be empty, so
  // the untrimmed input returns. "\n\nI hope this helps!" does the same once its closer goes. A
  // closer followed by "\n" or a space is not removed, yet the output is still trimmed. Only one
  // opener goes ("Sure! Of course! x" keeps "Of course!"). Upper-casing is UTF-8 aware ("é"
  // becomes "É"). "ß", which has no single-character upper case, and an invalid byte are left as
  // they are. Reasoning and summary openers are stripped even with strip_boilerplate off, and only
  // for their own task type.
  const Case cases[] = {
      {"opener and closer", "Sure! here are the results:\n1. a\n\nHope this helps!", "ranking", def,
       "Here are the results:\n1. a"},
      {"disabled", " Sure! x\n\nHope this helps!", "ranking", off, " Sure! x\n\nHope this helps!"},
      {"only opener", "Sure! ", "general", def, "Sure! "},
      {"blank answer", "  \n ", "general", def, "  \n "},
      {"closer with trailing newline stays", "Ok\n\nHope this helps!\n", "general", def,
       "Ok\n\nHope this helps!"},
      {"closer with trailing blank stays", "Ok\n\nHope this helps! ", "general", def,
       "Ok\n\nHope this helps!"},
      {"one opener only", "Sure! Of course! x", "general", def, "Of course! x"},
      {"non-ASCII first letter", "Of course, \xC3\xA9t\xC3\xA9", "general", def,
       "\xC3\x89t\xC3\xA9"},
      {"sharp s has no simple upper case", "Sure, \xC3\x9F", "general", def, "\xC3\x9F"},
      {"invalid byte after opener stays", "Sure, \xFFok", "general", def, "\xFFok"},
      {"first opener in table order", "Here's what I found:\nabc", "general", def, "Abc"},
      {"reasoning opener after boilerplate", "Sure! this is a complex topic, but it works.",
       "reasoning", def, "It works."},
      {"reasoning opener alone", "It depends on many factors, but no.", "reasoning", no_strip,
       "No."},
      {"summary opener", "In summary, all good.  ", "summarization", def, "All good."},
      {"summary opener not for ranking", "In summary, all good.", "ranking", def,
       "In summary, all good."},
      {"closer then trimmed", "\n\nI hope this helps!", "general", def, "\n\nI hope this helps!"},
      {"without strip", "Sure! x\n\nHope this helps!", "general", no_strip,
       "Sure! x\n\nHope this helps!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanResponse(c.answer, c.task_type, c.config), c.want);
  }
}

TEST(CleanCodeResponseTest, DropsProseAfterFirstCompleteBlock) {
  QualityConfig drop = DefaultQualityConfig();
  drop.drop_prose_after_code = true;
  // Traced with the switch on: "This explains it.", "More prose." and "tail" go. "Note:", the
  // empty line and the indented "  Warning:" stay, so the prefix test ignores leading blanks. The
  // second block's fence and body stay, because only prose lines are dropped.
  const std::string answer =
      "Here is the code:\n```go\nfunc a() {}\n```\nThis explains it.\nNote: keep it.\n\n"
      "More prose.\n  ```\nsecond\n```\n  Warning: w\nImportant: i\ntail";
  EXPECT_EQ(CleanCodeResponse(answer, drop),
            "Here is the code:\n```go\nfunc a() {}\n```\nNote: keep it.\n\n  ```\nsecond\n```\n"
            "  Warning: w\nImportant: i");
  // With the switch off the answer returns byte for byte.
  EXPECT_EQ(CleanCodeResponse(answer, DefaultQualityConfig()), answer);
  const std::string open_block = "text\n```go\nfunc a() {}\nprose";
  // An unclosed block never completes, so nothing after it counts as trailing prose.
  EXPECT_EQ(CleanCodeResponse(open_block, drop), open_block);
  // Through CleanResponse with the coding switch on.
  EXPECT_EQ(CleanResponse("Sure! code:\n```\nx\n```\nbye", "coding", drop), "Code:\n```\nx\n```");
}

TEST(DeduplicateResponseTest, DropsRepeatedProseLinesOnly) {
  // Two identical "if err != nil" lines inside a fenced block must both survive, because dropping
  // either would change the Go code.
  const std::string two_checks =
      "```go\nfunc parse(a, b string) (int, error) {\n\tx, err := strconv.Atoi(a)\n"
      "\tif err != nil { return 0, err }\n\ty, err := strconv.Atoi(b)\n"
      "\tif err != nil { return 0, err }\n\treturn x + y, nil\n}\n```";
  struct Case {
    std::string name, text, want;
  };
  // The threshold is at least 10 bytes of the trimmed key: nine bytes repeat freely, ten do not.
  // Keys are trimmed and lower-cased, so "  hello world line  " repeats "Hello World Line". Blank
  // lines and "short" are below the threshold and all stay. An unclosed block still protects its
  // lines.
  const Case cases[] = {
      {"repeated code lines stay", two_checks, two_checks},
      {"repeated check inside a block", "```go\nif err != nil {\n}\n  if err != nil {\n}\n```",
       "```go\nif err != nil {\n}\n  if err != nil {\n}\n```"},
      {"repeated long fence stays", "```javascript\nf()\n```\n```javascript\ng()\n```",
       "```javascript\nf()\n```\n```javascript\ng()\n```"},
      // Code lines record no key: prose that repeats one stays, and prose
      // repeated around a block is still dropped.
      {"prose around a block",
       "Use the check below.\n```\nreturn total, nil\n```\nreturn total, nil\n"
       "USE THE CHECK BELOW.",
       "Use the check below.\n```\nreturn total, nil\n```\nreturn total, nil"},
      {"unclosed block keeps its lines", "```\nabcdefghijk\nabcdefghijk",
       "```\nabcdefghijk\nabcdefghijk"},
      {"case and blanks", "Hello World Line\n  hello world line  \nshort\nshort\n\n\n",
       "Hello World Line\nshort\nshort\n\n\n"},
      {"nine bytes", "123456789\n123456789", "123456789\n123456789"},
      {"ten bytes", "1234567890\n1234567890", "1234567890"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeduplicateResponse(c.text), c.want);
  }
}

TEST(AutoFixGoCodeTest, Rules) {
  struct Case {
    std::string name;
    std::string code;
    std::string want;
  };
  // In the cases that add a guard, the "if" takes the assignment line's indent and the body adds
  // one IndentUnit: tabs give "\t\t", spaces give eight. With no indent the unit is four spaces.
  // With CRLF the assignment keeps its "\r", while the orphan "\r"-ended brace is replaced by
  // "\n"-joined lines. The guard always returns "nil, err". A "}" on the first line has no line
  // before it, so it is left alone. The balanced loop and the extra "{" case stay unchanged
  // because closing braces do not outnumber opening ones. The "{" inside a string literal is not
  // counted.
  const Case cases[] = {
      {"orphan brace, tabs", "func f() {\n\tdata, err := read()\n\t}\n\treturn data, nil\n}",
       "func f() {\n\tdata, err := read()\n\tif err != nil {\n\t\treturn nil, err\n\t}\n"
       "\treturn data, nil\n}"},
      {"orphan brace, spaces", "    x, err = g()\n}",
       "    x, err = g()\n    if err != nil {\n        return nil, err\n    }"},
      {"orphan brace, no indent", "x, err := g()\r\n}\r",
       "x, err := g()\r\nif err != nil {\n    return nil, err\n}"},
      {"brace without error assignment", "x := g()\n}", "x := g()\n}"},
      {"first line brace", "}\nx, err := g()", "}\nx, err := g()"},
      {"return after EOF break",
       "\t\tif err == io.EOF {\n\t\t\tbreak\n\t\t}\n\t\treturn nil, err\n",
       "\t\tif err == io.EOF {\n\t\t\tbreak\n\t\t}\n\t\tif err != nil {\n\t\t\treturn nil, "
       "err\n\t\t}\n"},
      {"comment line untouched", "break\n}\n// return err", "break\n}\n// return err"},
      {"guarded return untouched", "break\n}\nif x { return err }",
       "break\n}\nif x { return err }"},
      {"rules read input lines only", "a, err := f()\n}\nreturn err",
       "a, err := f()\nif err != nil {\n    return nil, err\n}\nreturn err"},
      // A "}" after an error assignment that closes its own block stays.
      {"balanced loop", "for _, v := range vals {\n\tsum, err = step(sum, v)\n}\nreturn sum, err",
       "for _, v := range vals {\n\tsum, err = step(sum, v)\n}\nreturn sum, err"},
      {"braces in strings do not count", "x, err := f(\"{\")\n}",
       "x, err := f(\"{\")\nif err != nil {\n    return nil, err\n}"},
      {"more opening braces", "func f() {\n\tx, err := g()\n}\n{",
       "func f() {\n\tx, err := g()\n}\n{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutoFixGoCode(c.code), c.want);
  }
  // The indent stops at the first other character, and an all-blank line is indent throughout.
  EXPECT_EQ(GetIndent(" \t x"), " \t ");
  EXPECT_EQ(GetIndent("  "), "  ");
  // One tab anywhere in a mixed indent selects a tab unit.
  EXPECT_EQ(IndentUnit(" \t"), "\t");
  EXPECT_EQ(IndentUnit("  "), "    ");
}

TEST(AutoFixCodeInResponseTest, RepairsOnlyGoBlocks) {
  // The pair is reused in every case, so each expectation states only whether the block was
  // repaired.
  const std::string broken = "x, err = f()\n}\n";
  const std::string fixed = "x, err = f()\nif err != nil {\n    return nil, err\n}\n";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // An unlabelled block whose content detection returns "" is still repaired. Only content
  // detected as python or javascript, or a non-go fence word, blocks the repair. A fence word with
  // trailing spaces still counts as go. An invalid byte does not stop the repair, and unfenced or
  // unclosed text is left alone.
  const Case cases[] = {
      {"go fence", "Code:\n```go\n" + broken + "```\nafter",
       "Code:\n```go\n" + fixed + "```\nafter"},
      {"go fence with blanks", "```go  \n\n" + broken + "```", "```go  \n\n" + fixed + "```"},
      {"unlabelled go", "```\npackage main\n" + broken + "```",
       "```\npackage main\n" + fixed + "```"},
      {"unlabelled unknown", "```\n" + broken + "```", "```\n" + fixed + "```"},
      {"unlabelled python", "```\ndef f():\n" + broken + "```", "```\ndef f():\n" + broken + "```"},
      {"unlabelled javascript", "```\nlet a = 1\n" + broken + "```",
       "```\nlet a = 1\n" + broken + "```"},
      {"python fence", "```python\n" + broken + "```", "```python\n" + broken + "```"},
      {"two go blocks", "```go\n" + broken + "```\n```go\n" + broken + "```",
       "```go\n" + fixed + "```\n```go\n" + fixed + "```"},
      // The python block's closing fence opens an unlabelled match that ends at
      // the Go block's opening fence, so the Go block itself is left alone.
      {"python then go", "```python\nprint(1)\n```\nx, err := f()\n}\n```go\n" + broken + "```",
       "```python\nprint(1)\n```\nx, err := f()\nif err != nil {\n    return nil, err\n}\n```go\n" +
           broken + "```"},
      {"invalid byte inside block", "```go\n\xFF" + broken + "```", "```go\n\xFF" + fixed + "```"},
      {"no fence", broken, broken},
      {"unclosed fence", "```go\n" + broken, "```go\n" + broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutoFixCodeInResponse(c.text), c.want);
  }
}

TEST(DetectCodeLanguageFromContentTest, FirstRuleWins) {
  struct Case {
    std::string code;
    std::string want;
  };
  // Rules are tried in the order go, python, javascript: "def f(): func g" is go despite "def",
  // and "import x; const y = 1" is python despite "const". C code and the empty string get "".
  const Case cases[] = {
      {"  package main", "go"},
      {"x := 1", "go"},
      {"def f(): func g", "go"},
      {"import os", "python"},
      {"from a import b", "python"},
      {"def f(): pass", "python"},
      {"let x = 1", "javascript"},
      {"a => b", "javascript"},
      {"import x; const y = 1", "python"},
      {"int main() {}", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(DetectCodeLanguageFromContent(c.code), c.want);
  }
}

// The defaults are pinned here because CleanResponse's behaviour in the tests above relies on
// them.
TEST(QualityConfigTest, DefaultSwitches) {
  QualityConfig c = DefaultQualityConfig();
  EXPECT_TRUE(c.check_format);
  EXPECT_TRUE(c.enabled);
  EXPECT_TRUE(c.trim_padding);
  EXPECT_TRUE(c.strip_boilerplate);
  EXPECT_FALSE(c.drop_prose_after_code);
}

}  // namespace
}  // namespace qor::runtime
