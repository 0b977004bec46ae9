/*
 * Table-driven gtest cases pin the exact text each Go helper produces, and each loop sets
 * SCOPED_TRACE to the case input or name so a failing comparison names its case. The cases reach
 * the edges: empty and whitespace-only output, byte-bound cuts across multibyte characters,
 * brace-less signatures inside comments, unparsable parameters and functions that get no test. The
 * file-branch expectations reuse kFixture, the fixed temp-file block, followed by the call lines.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/code_exec.h"

namespace qor::runtime {
namespace {

// Trimming happens before line counting, so the leading "\n" of the twelve-line case uses no line
// slot; empty lines count as lines and "\r" is kept.
TEST(CleanCompilerErrorTest, TrimsAndKeepsFirstFiveLines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \n\t", ""},
      {"  one line \n", "one line"},
      {"1\n2\n3\n4\n5", "1\n2\n3\n4\n5"},
      {"\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", "1\n2\n3\n4\n5"},
      {"a\r\n\nb\n", "a\r\n\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanCompilerError(c.in), c.want);
  }
}

TEST(CleanCompilerErrorTest, LongTextIsCutAtACharacterBoundary) {
  const std::string kMarker = " [truncated]";
  // At exactly the bound nothing is cut, since only a longer text triggers the cap. With "é" at
  // keep-1, byte keep is its continuation byte, so the cut backs off one and drops the lead byte
  // too. With the four-byte character at keep-2, bytes keep and keep-1 are both continuations, so
  // the cut backs off two.
  const size_t keep = kMaxErrorTextBytes - kMarker.size();
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"exactly the bound", std::string(kMaxErrorTextBytes, 'x'),
       std::string(kMaxErrorTextBytes, 'x')},
      {"one byte more", std::string(kMaxErrorTextBytes + 1, 'x'), std::string(keep, 'x') + kMarker},
      // A line as long as the most output kept of a command: the byte bound
      // alone cuts it.
      {"one huge line", std::string(16u << 20, 'y'), std::string(keep, 'y') + kMarker},
      // "é" is two bytes; the cut would fall inside the one at the bound.
      {"two-byte character at the cut",
       std::string(keep - 1, 'x') + "\xc3\xa9" + std::string(5000, 'z'),
       std::string(keep - 1, 'x') + kMarker},
      {"four-byte character at the cut",
       std::string(keep - 2, 'x') + "\xf0\x9f\x98\x80" + std::string(5000, 'z'),
       std::string(keep - 2, 'x') + kMarker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = CleanCompilerError(c.in);
    EXPECT_EQ(got, c.want);
    // Whatever the path, the appended marker must not push the result past the bound.
    EXPECT_LE(got.size(), kMaxErrorTextBytes);
  }
}

// Only the presence of "func " decides whether main is added, so "package lib" still gets one, and
// the spaced "func main ()" counts as an existing main.
TEST(PrepareGoCodeTest, AddsPackageAndMainOnlyWhenMissing) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"func add(a int, b int) int { return a + b }",
       "package main\n\nfunc add(a int, b int) int { return a + b }\n\nfunc main() {}\n"},
      {"package main\n\nfunc main() {}", "package main\n\nfunc main() {}"},
      {"package main\nfunc main () {}", "package main\nfunc main () {}"},
      // Declarations without any function get no main and so fail to build.
      {"var x = 1", "package main\n\nvar x = 1"},
      {"package lib\n\nfunc F() {}", "package lib\n\nfunc F() {}\n\nfunc main() {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PrepareGoCode(c.in), c.want);
  }
}

// The commented "func Documented" matches because the pattern ignores comments; its return group
// runs to the '{' of the add line, so add is absorbed and not listed. The receiver method and the
// inner "func(x int)" do not match. In weird, "a b c" has three fields and the empty piece none,
// so only "int" survives.
TEST(ExtractFuncSignaturesTest, ParsesNamesParamsAndReturns) {
  std::string code =
      "package main\n\n"
      "// helper: func Documented(x int) bool\n"
      "func add(a int, b int) int { return a + b }\n"
      "func sum(a, b int) int { return a + b }\n"
      "func (s *T) Method() {}\n"
      "func ReadRecords(path string) ([][]string, error) {\n"
      "\tf := func(x int) int { return x }\n"
      "}\n"
      "func noop() {}\n"
      "func weird(a b c, , int) {}\n";
  std::vector<FuncSignature> got = ExtractFuncSignatures(code);
  std::vector<FuncSignature> want = {
      {"Documented", {{"x", "int"}}, "bool\nfunc add(a int, b int) int"},
      {"sum", {{"", "a"}, {"b", "int"}}, "int"},
      {"ReadRecords", {{"path", "string"}}, "([][]string, error)"},
      {"noop", {}, ""},
      {"weird", {{"", "int"}}, ""},
  };
  EXPECT_EQ(got, want);
}

// Integer widths outside the listed set, such as int8 and rune, and interface types fall back to
// the quoted empty string, as does the empty type.
TEST(DefaultValueTest, ByType) {
  struct Case {
    std::string type, want;
  } cases[] = {
      {"int", "0"},        {"int32", "0"},
      {"int64", "0"},      {"uint", "0"},
      {"uint32", "0"},     {"uint64", "0"},
      {"byte", "0"},       {"bool", "false"},
      {"string", "\"\""},  {"float32", "0.0"},
      {"float64", "0.0"},  {"[]string", "nil"},
      {"*os.File", "nil"}, {"map[string]int", "nil"},
      {"int8", "\"\""},    {"rune", "\"\""},
      {"error", "\"\""},   {"interface{}", "\"\""},
      {"a", "\"\""},       {"", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(DefaultValue(c.type), c.want);
  }
}

// "profile" is true through its "file" substring; "fd" is false since it holds no listed word and
// is not exactly f or fp.
TEST(IsFilePathParamTest, Names) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"path", true}, {"FilePath", true}, {"fname", true}, {"srcDir", true}, {"f", true},
      {"FP", true},   {"fd", false},      {"name", false}, {"", false},      {"profile", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFilePathParam(c.name), c.want);
  }
}

// "path" is path-named but of type []byte, so it gets nil; only "f", a string, receives the file
// expression.
TEST(BuildTestArgsTest, FileExpressionOnlyForStringPathParams) {
  std::vector<FuncParam> params = {
      {"f", "string"}, {"n", "int"}, {"opts", "map[string]int"}, {"path", "[]byte"}};
  EXPECT_EQ(BuildTestArgs(params, "tmpFile.Name()"), "tmpFile.Name(), 0, nil, nil");
  EXPECT_EQ(BuildTestArgsDefault(params), "\"\", 0, nil, nil");
  EXPECT_EQ(BuildTestArgs({}, "x"), "");
  EXPECT_EQ(BuildTestArgsDefault({}), "");
}

// The nameless first parameter of sum has type text "a", which falls back to the quoted empty
// string; "Main" starts with a capital, so no underscore is added.
TEST(GenerateFuncTestTest, SmokeCalls) {
  struct Case {
    FuncSignature sig;
    std::string want;
  } cases[] = {
      {{"add", {{"a", "int"}, {"b", "int"}}, "int"},
       "func Test_add(t *testing.T) {\n\t// Verify add is callable\n\tresult := add(0, 0)\n"
       "\t_ = result\n}\n\n"},
      {{"Main", {}, ""},
       "func TestMain(t *testing.T) {\n\t// Verify Main is callable\n\tMain()\n}\n\n"},
      {{"Check", {{"ok", "bool"}}, "error"},
       "func TestCheck(t *testing.T) {\n\t// Verify Check is callable\n\t_, err := Check(false)\n"
       "\t_ = err\n}\n\n"},
      {{"sum", {{"", "a"}, {"b", "int"}}, "int"},
       "func Test_sum(t *testing.T) {\n\t// Verify sum is callable\n\tresult := sum(\"\", 0)\n"
       "\t_ = result\n}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig.name);
    EXPECT_EQ(GenerateFuncTest(c.sig), c.want);
  }
}

// The fixed block the file branch writes before its call.
constexpr char kFixture[] =
    "\t// Create temp test file\n"
    "\ttmpFile, err := os.CreateTemp(\"\", \"qor-test-*.csv\")\n"
    "\tif err != nil {\n"
    "\t\tt.Fatalf(\"failed to create temp file: %v\", err)\n"
    "\t}\n"
    "\tdefer os.Remove(tmpFile.Name())\n"
    "\n"
    "\t// Write test data\n"
    "\ttmpFile.WriteString(\"name,age\\nAlice,30\\nBob,25\\n\")\n"
    "\ttmpFile.Close()\n"
    "\n";

// Process returns only "error" yet gets the two-value "result, err" form, and with no "[]" it just
// discards result; the "[]" in the returns of ReadRecords adds the length checks.
TEST(GenerateFuncTestTest, FilePathFunctions) {
  struct Case {
    FuncSignature sig;
    std::string want;
  } cases[] = {
      {{"ReadRecords", {{"path", "string"}}, "([][]string, error)"},
       std::string("func TestReadRecords(t *testing.T) {\n") + kFixture +
           "\t// Call ReadRecords with test file\n"
           "\tresult, err := ReadRecords(tmpFile.Name())\n"
           "\tif err != nil {\n"
           "\t\tt.Fatalf(\"ReadRecords returned error: %v\", err)\n"
           "\t}\n"
           "\tif len(result) == 0 {\n"
           "\t\tt.Error(\"ReadRecords returned empty result\")\n"
           "\t}\n"
           "\t// Verify content matches test data\n"
           "\tif len(result) >= 2 {\n"
           "\t\t// Should have header + 2 data rows or just 2 data rows\n"
           "\t\tt.Logf(\"ReadRecords returned %d rows\", len(result))\n"
           "\t}\n"
           "}\n\n"},
      {{"Process", {{"f", "string"}, {"n", "int"}, {"opts", "map[string]int"}}, "error"},
       std::string("func TestProcess(t *testing.T) {\n") + kFixture +
           "\t// Call Process with test file\n"
           "\tresult, err := Process(tmpFile.Name(), 0, nil)\n"
           "\tif err != nil {\n"
           "\t\tt.Fatalf(\"Process returned error: %v\", err)\n"
           "\t}\n"
           "\t_ = result\n"
           "}\n\n"},
      {{"load", {{"file", "string"}}, ""},
       std::string("func Test_load(t *testing.T) {\n") + kFixture +
           "\t// Call load with test file\n\tload(tmpFile.Name())\n}\n\n"},
      {{"Count", {{"src", "string"}}, "int"},
       std::string("func TestCount(t *testing.T) {\n") + kFixture +
           "\t// Call Count with test file\n\tresult := Count(tmpFile.Name())\n\t_ = "
           "result\n}\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig.name);
    EXPECT_EQ(GenerateFuncTest(c.sig), c.want);
  }
}

// No test file comes back for only main, main with init, or no functions; otherwise tests are
// wrapped with the imports and the init that uses os.
TEST(GenerateGoTestFileTest, SkipsMainAndWrapsTests) {
  EXPECT_EQ(GenerateGoTestFile("package main\n\nfunc main() {}\n"), std::nullopt);
  // init cannot be called, so it gets no test either.
  EXPECT_EQ(GenerateGoTestFile("package main\n\nfunc init() {}\n\nfunc main() {}\n"), std::nullopt);
  EXPECT_EQ(GenerateGoTestFile("package main\n\nvar x = 1\n"), std::nullopt);
  EXPECT_EQ(GenerateGoTestFile("package main\n\nfunc Run() {}\n\nfunc main() {}\n"),
            "package main\n\nimport (\n\t\"os\"\n\t\"testing\"\n)\n\n"
            "func TestRun(t *testing.T) {\n\t// Verify Run is callable\n\tRun()\n}\n\n"
            "func init() { _ = os.TempDir }\n");
}

}  // namespace
}  // namespace qor::runtime
