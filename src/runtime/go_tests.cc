// Pure text helpers of code execution: output cleaning, Go code preparation
// and the generation of Go smoke tests from function signatures.
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "runtime/code_exec.h"

namespace qor::runtime {
namespace {

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Built once and reused. Latin-1 makes each byte one character. Group 1, the name, must follow
// whitespace after "func" and start with a letter, so receivers "func (s *T)" and anonymous
// "func(" do not match; group 2 runs to the first ')'; group 3 runs to the next '{', newlines
// included.
const RE2& SignaturePattern() {
  static const RE2 re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return RE2("func\\s+([a-zA-Z]\\w*)\\s*\\(([^)]*)\\)\\s*([^{]*)", opts);
  }();
  return re;
}

std::string_view View(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// An empty list gives the empty string.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += args[i];
  }
  return out;
}

}  // namespace

// Trims surrounding whitespace, keeps at most the first five '\n'-separated lines and then caps
// the byte length. Example: twelve lines give "1\n2\n3\n4\n5".
std::string CleanCompilerError(std::string_view output) {
  std::string_view t = utf8::TrimSpace(output);
  std::string out;
  size_t start = 0;
  for (int line = 0; line < 5; ++line) {
    size_t nl = t.find('\n', start);
    // The separator goes before every line but the first, so none follows the last kept line.
    if (line > 0) out += '\n';
    if (nl == std::string_view::npos) {
      out.append(t.substr(start));
      break;
    }
    out.append(t.substr(start, nl - start));
    start = nl + 1;
  }
  // The byte cap follows the line cap, so one very long line is still cut.
  if (out.size() > kMaxErrorTextBytes) {
    static constexpr std::string_view kMarker = " [truncated]";
    size_t cut = kMaxErrorTextBytes - kMarker.size();
    // Back off to the first byte of a character (at most 3 continuation
    // bytes), never splitting one.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80;
         ++i) {
      --cut;
    }
    // out[cut] is the first dropped byte. Example: "é" (C3 A9) with A9 at cut moves cut back one,
    // dropping C3 too.
    out.resize(cut);
    out.append(kMarker);
  }
  return out;
}

std::string PrepareGoCode(std::string_view code) {
  std::string out;
  // Plain substring checks: "package " or "func " anywhere, even inside a comment, counts.
  if (!Contains(code, "package ")) out = "package main\n\n";
  out.append(code);
  if (!Contains(out, "func main()") && !Contains(out, "func main ()") && Contains(out, "func ")) {
    out += "\n\nfunc main() {}\n";
  }
  return out;
}

// Repeated unanchored matches collect signatures in text order; each parameter list is split on
// ',' and each piece into whitespace fields.
std::vector<FuncSignature> ExtractFuncSignatures(std::string_view code) {
  std::vector<FuncSignature> sigs;
  const RE2& re = SignaturePattern();
  re2::StringPiece groups[4];
  size_t pos = 0;
  while (pos <= code.size() && re.Match(code, pos, code.size(), RE2::UNANCHORED, groups, 4)) {
    size_t end = static_cast<size_t>(groups[0].data() - code.data()) + groups[0].size();
    // Resuming at the match end puts the next search at the '{' (or text end) where group 3
    // stopped; the +1 keeps pos moving on an empty match.
    pos = end > pos ? end : pos + 1;

    FuncSignature sig;
    sig.name = std::string(View(groups[1]));
    sig.returns = std::string(utf8::TrimSpace(View(groups[3])));
    std::string_view params = utf8::TrimSpace(View(groups[2]));
    size_t start = 0;
    while (true) {
      size_t comma = params.find(',', start);
      std::string_view piece = params.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      std::vector<std::string_view> words = utf8::Fields(utf8::TrimSpace(piece));
      // Two fields give name and type, one gives a nameless type, e.g. "a, b int" gives {"", "a"}
      // and {"b", "int"}; empty pieces and pieces of three or more fields are dropped.
      if (words.size() == 2) {
        sig.params.push_back(FuncParam{std::string(words[0]), std::string(words[1])});
      } else if (words.size() == 1) {
        sig.params.push_back(FuncParam{"", std::string(words[0])});
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    sigs.push_back(std::move(sig));
  }
  return sigs;
}

// Case-insensitive substring test, so "profile" matches through "file" and "srcDir" through "src";
// "f" and "fp" count only as whole names.
bool IsFilePathParam(std::string_view name) {
  std::string lower = utf8::ToLower(name);
  for (std::string_view part : {"file", "path", "filename", "fname", "src"}) {
    if (Contains(lower, part)) return true;
  }
  return lower == "f" || lower == "fp";
}

// Exact comparison on the type text; slices, pointers and maps give nil, and any other type,
// including int8, rune, error and the empty text, falls back to the quoted empty string.
std::string DefaultValue(std::string_view type) {
  for (std::string_view t : {"int", "int32", "int64", "uint", "uint32", "uint64", "byte"}) {
    if (type == t) return "0";
  }
  if (type == "bool") return "false";
  if (type == "string") return "\"\"";
  if (type == "float32" || type == "float64") return "0.0";
  if (type.substr(0, 2) == "[]" || type.substr(0, 1) == "*" || type.substr(0, 4) == "map[") {
    return "nil";
  }
  return "\"\"";
}

// Only string parameters with a path-like name get file_expr, copied verbatim; a path-named []byte
// still gets nil.
std::string BuildTestArgs(const std::vector<FuncParam>& params, std::string_view file_expr) {
  std::vector<std::string> args;
  for (const FuncParam& p : params) {
    if (p.type == "string" && IsFilePathParam(p.name)) {
      args.emplace_back(file_expr);
    } else {
      args.push_back(DefaultValue(p.type));
    }
  }
  return JoinArgs(args);
}

std::string BuildTestArgsDefault(const std::vector<FuncParam>& params) {
  std::vector<std::string> args;
  for (const FuncParam& p : params) args.push_back(DefaultValue(p.type));
  return JoinArgs(args);
}

// ASCII-capitalised names get "Test"+name, others "Test_"+name, e.g. add gives Test_add. A
// path-like string parameter selects the branch that writes a temporary CSV and passes its name.
// The call form follows substrings of the return text: "error" gives a two-value assignment, other
// non-empty text one value, empty text a bare call.
std::string GenerateFuncTest(const FuncSignature& sig) {
  const std::string& name = sig.name;
  bool exported = !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
  std::string test_name = (exported ? "Test" : "Test_") + name;
  bool file_func = false;
  for (const FuncParam& p : sig.params) {
    if (p.type == "string" && IsFilePathParam(p.name)) file_func = true;
  }

  std::string out = "func " + test_name + "(t *testing.T) {\n";
  if (file_func) {
    std::string args = BuildTestArgs(sig.params, "tmpFile.Name()");
    out +=
        "\t// Create temp test file\n"
        "\ttmpFile, err := os.CreateTemp(\"\", \"qor-test-*.csv\")\n"
        "\tif err != nil {\n\t\tt.Fatalf(\"failed to create temp file: %v\", err)\n\t}\n"
        "\tdefer os.Remove(tmpFile.Name())\n\n"
        "\t// Write test data\n"
        "\ttmpFile.WriteString(\"name,age\\nAlice,30\\nBob,25\\n\")\n"
        "\ttmpFile.Close()\n\n";
    out += "\t// Call " + name + " with test file\n";
    out += "\t";
    if (sig.returns.empty()) {
      out += name + "(" + args + ")\n";
    } else if (Contains(sig.returns, "error")) {
      out += "result, err := " + name + "(" + args + ")\n";
      out += "\tif err != nil {\n";
      out += "\t\tt.Fatalf(\"" + name + " returned error: %v\", err)\n";
      out += "\t}\n";
      // A "[]" in the returns adds length checks on result.
      if (Contains(sig.returns, "[]")) {
        out += "\tif len(result) == 0 {\n";
        out += "\t\tt.Error(\"" + name + " returned empty result\")\n";
        out += "\t}\n";
        out += "\t// Verify content matches test data\n";
        out += "\tif len(result) >= 2 {\n";
        out += "\t\t// Should have header + 2 data rows or just 2 data rows\n";
        out += "\t\tt.Logf(\"" + name + " returned %d rows\", len(result))\n";
        out += "\t}\n";
      } else {
        out += "\t_ = result\n";
      }
    } else {
      out += "result := " + name + "(" + args + ")\n";
      out += "\t_ = result\n";
    }
  } else {
    std::string args = BuildTestArgsDefault(sig.params);
    out += "\t// Verify " + name + " is callable\n";
    if (Contains(sig.returns, "error")) {
      out += "\t_, err := " + name + "(" + args + ")\n";
      out += "\t_ = err\n";
    } else if (!sig.returns.empty()) {
      out += "\tresult := " + name + "(" + args + ")\n";
      out += "\t_ = result\n";
    } else {
      out += "\t" + name + "(" + args + ")\n";
    }
  }
  out += "}\n\n";
  return out;
}

std::optional<std::string> GenerateGoTestFile(std::string_view code) {
  std::vector<FuncSignature> sigs = ExtractFuncSignatures(code);
  std::string tests;
  bool any = false;
  for (const FuncSignature& sig : sigs) {
    // Neither can be called: the Go toolchain refuses a call of init.
    if (sig.name == "main" || sig.name == "init") continue;
    tests += GenerateFuncTest(sig);
    any = true;
  }
  if (!any) return std::nullopt;
  // The trailing init uses os, since Go rejects an unused import and only the file branch
  // otherwise refers to it.
  return "package main\n\nimport (\n\t\"os\"\n\t\"testing\"\n)\n\n" + tests +
         "func init() { _ = os.TempDir }\n";
}

}  // namespace qor::runtime
