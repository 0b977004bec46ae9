/*
 * Tests the configuration loader. Parse results are compared with DefaultConfig after each case's
 * expected edits, and Load runs on files written into a fresh temporary directory. The cases fix
 * the parser's rules: quoting and comments, how indentation and top-level keys open and close
 * sections, which list items become tools, which integer texts are rejected, the 65535-byte line
 * limit and the exact error texts. The Load cases add the environment fill-in of API keys and the
 * local address, and open and read failures.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace qor::config {
namespace {

// Gives each test its own directory from mkdtemp and deletes it afterwards; remove_all takes an
// error_code, so a failed cleanup does not throw from TearDown.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qor-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps "\r\n" bytes exactly as given. The stream is a temporary, so it is closed
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST(ConfigParse, AppliesLines) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Config&)> expect;  // changes from the defaults
  };
  const Case cases[] = {
      {"empty file", "", [](Config&) {}},
      {"comments only", "# a\n   # b\n\n", [](Config&) {}},
      {"model section", "model:\n  provider: openai\n  name: gpt-4o-mini\n",
       [](Config& c) {
         c.model.provider = "openai";
         c.model.name = "gpt-4o-mini";
       }},
      {"every model key, CRLF lines",
       "model:\r\n  max_tokens: +8\r\n  api_key: k\r\n  base_url: 'http://x'\r\n"
       "  strategy: s\r\n  fast_model: f\r\n  strong_model: g\r\n",
       [](Config& c) {
         // A leading plus sign is accepted ("+8" gives 8), and the single quotes around the URL
         // are removed.
         c.model.max_tokens = 8;
         c.model.api_key = "k";
         c.model.base_url = "http://x";
         c.model.strategy = "s";
         c.model.fast_model = "f";
         c.model.strong_model = "g";
       }},
      {"percentages",
       "context:\n  tool_budget: 25%\n  memory_budget: lots\n  conversation_budget:\n"
       "  total_tokens: -5\n  max_retries: 7\n  initial_tools: 2\n  strategy: static\n",
       [](Config& c) {
         // A trailing % is accepted. The text "lots" leaves the default 10 without an error, an
         // empty value sets 10, and -5 is kept because values are not validated.
         c.context.tool_budget_pct = 25;
         c.context.memory_budget_pct = 10;
         c.context.conversation_budget_pct = 10;
         c.context.total_tokens = -5;
         c.context.max_retries = 7;
         c.context.initial_tools = 2;
         c.context.strategy = "static";
       }},
      {"quoted hash stays in the key", "model:\n  api_key: \"ab#cd\" # comment\n",
       [](Config& c) { c.model.api_key = "ab#cd"; }},
      {"apostrophe opens a single-quoted run",
       "tools:\n  - name: t\n    description: it's fine # not a comment\n",
       [](Config& c) {
         // The apostrophe opens a single-quoted run, so the "#" after it does not start a comment
         // and the rest of the line is kept.
         ToolConfig t;
         t.name = "t";
         t.description = "it's fine # not a comment";
         c.tools.push_back(t);
       }},
      {"empty quoted version opens a section", "version: ''\n  provider: openai\n", [](Config&) {}},
      {"top-level name ends the section",
       "model:\n  provider: openai\nname: top\n  provider: ollama\n  name: again\n",
       [](Config& c) {
         // After the top-level scalar "name: top", indented lines no longer belong to model.
         // "provider: ollama" has no top-level key and is dropped, and "name: again" overwrites
         // the top-level name. The tab-indented line in the next case ends the section the same
         // way.
         c.model.provider = "openai";
         c.name = "again";
       }},
      {"tab-indented line is unindented", "model:\n\tprovider: openai\n  name: m\n",
       [](Config& c) { c.name = "m"; }},
      {"tools list",
       "tools:\n  uri: ignored\n  - type: ignored\n  - name: a\n    type: http\n"
       "    uri: u\n    method: GET\n  - description: d2\n"
       "tools:\n    uri: after-header\n  - name: b\n",
       [](Config& c) {
         // The "uri" before any item and the items starting with "type" or "description" are
         // dropped. "method" has no file key, so "a" keeps its default. The second "tools:" header
         // appends "b" rather than replacing "a", and the key right after that header is ignored.
         ToolConfig a;
         a.name = "a";
         a.type = "http";
         a.uri = "u";
         c.tools.push_back(a);
         ToolConfig b;
         b.name = "b";
         c.tools.push_back(b);
       }},
      {"list item outside tools ignored", "model:\n  - name: x\n", [](Config&) {}},
      {"memory and tracing",
       "memory:\n  backend: file\n  path: /p\n  shared: true\ntracing:\n  enabled: yes\n"
       "  output: stderr\n  level: basic\n",
       [](Config& c) {
         // "enabled: yes" is not read as true, so tracing ends up disabled; "shared: true" sets
         // its flag.
         c.memory.backend = "file";
         c.memory.path = "/p";
         c.memory.shared = true;
         c.tracing.enabled = false;
         c.tracing.output = "stderr";
         c.tracing.level = "basic";
       }},
      {"unknown keys and sections ignored",
       "extra:\n  provider: x\nmodel:\n  colour: red\n  : empty key\nversion: 2\n",
       [](Config& c) { c.version = "2"; }},
      {"last line without newline", "model:\n  provider: ollama",
       [](Config& c) { c.model.provider = "ollama"; }},
  };
  // Comparing whole Configs with == catches a change to any field that the case did not expect.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<Config> got = Parse(tc.text, "agent.yaml");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    Config want = DefaultConfig();
    tc.expect(want);
    EXPECT_EQ(*got, want);
  }
}

TEST(ConfigParse, ReportsFirstBadLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"# c\n\nmodel:\n  max_tokens: 8k\n  max_tokens: x\n",
       "qor/config: model.max_tokens: expected integer, got \"8k\" (line 4 in agent.yaml)"},
      {"context:\n  total_tokens: 1.5\n",
       "qor/config: context.total_tokens: expected integer, got \"1.5\" (line 2 in agent.yaml)"},
      {"context:\n  max_retries: \"\"\n",
       "qor/config: context.max_retries: expected integer, got \"\" (line 2 in agent.yaml)"},
      {"context:\n  initial_tools: 99999999999999999999\n",
       "qor/config: context.initial_tools: expected integer, got \"99999999999999999999\" "
       "(line 2 in agent.yaml)"},
      {"context:\n  initial_tools: \"a\tb\"\n",
       "qor/config: context.initial_tools: expected integer, got \"a\\tb\" (line 2 in "
       "agent.yaml)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    Result<Config> got = Parse(tc.text, "agent.yaml");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), tc.error);
  }
}

// "name: " is 6 bytes, so ok sits exactly at the 65535-byte limit.
TEST(ConfigParse, LineLengthLimit) {
  std::string ok = "name: " + std::string(65535 - 6, 'x');
  Result<Config> got = Parse(ok, "f");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name.size(), 65535u - 6);

  // The carriage return counts: it stands before the newline.
  for (const std::string& text : {ok + "y", ok + "\r\n", "model:\n" + ok + "z\n"}) {
    // Each text has one 65536-byte line. rfind with position 0 checks that the message starts with
    // the read-error prefix.
    Result<Config> bad = Parse(text, "f");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message().rfind("qor/config: read error: ", 0), 0u);
  }
  // A bad line before the long one is reported first.
  Result<Config> first = Parse("model:\n  max_tokens: q\n" + ok + "y", "f");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(),
            "qor/config: model.max_tokens: expected integer, got \"q\" (line 2 in f)");
}

TEST_F(ConfigFileTest, LoadFillsKeysFromEnvironment) {
  Environment env{"sk-openai", "sk-anthropic"};
  struct Case {
    std::string text;
    std::string provider, api_key, base_url;
  };
  // Provider matching is case-sensitive, so "Anthropic" gets no key. An own api_key is kept, and
  // base_url is filled only for ollama when none is given.
  const Case cases[] = {
      {"", "anthropic", "sk-anthropic", ""},
      {"model:\n  provider: openai\n  name: gpt-4o-mini\n", "openai", "sk-openai", ""},
      {"model:\n  provider: openai\n  api_key: own\n", "openai", "own", ""},
      {"model:\n  provider: Anthropic\n", "Anthropic", "", ""},
      {"model:\n  provider: ollama\n", "ollama", "", "http://localhost:11434"},
      {"model:\n  provider: ollama\n  base_url: http://h:1\n", "ollama", "", "http://h:1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    Result<Config> got = Load(Write("agent.yaml", tc.text), env);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->model.provider, tc.provider);
    EXPECT_EQ(got->model.api_key, tc.api_key);
    EXPECT_EQ(got->model.base_url, tc.base_url);
    EXPECT_EQ(got->model.max_tokens, 4096);
  }
  Result<Config> unset = Load(Write("o.yaml", "model:\n  provider: openai\n"), Environment{});
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(unset->model.api_key, "");
}

TEST_F(ConfigFileTest, LoadErrors) {
  // The space in the file name shows that the path appears once quoted and once as given.
  std::string missing = dir_ + "/no such.yaml";
  Result<Config> got = Load(missing, Environment{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "qor/config: cannot open \"" + missing + "\": open " + missing +
                                       ": no such file or directory");

  // A directory fails as a read error, not as "cannot open".
  Result<Config> dir = Load(dir_, Environment{});
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "qor/config: read error: read " + dir_ + ": is a directory");

  std::string path = Write("bad.yaml", "model:\n\n  max_tokens: 8k\n");
  Result<Config> bad = Load(path, Environment{"k", "k"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "qor/config: model.max_tokens: expected integer, got \"8k\" (line 3 in " + path + ")");
}

// An endless file without a newline ends at the line limit instead of being
// read whole; lines split across reads are seen whole.
TEST_F(ConfigFileTest, LoadReadsLinesInBoundedMemory) {
  // /dev/zero never yields a newline, so the load can only end through the line limit.
  Result<Config> zero = Load("/dev/zero", Environment{});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(),
            "qor/config: read error: line too long (more than 65535 bytes)");

  // The first line has 65530 '#' bytes, the CR of the name line is stripped, and the line of 65535
  // spaces is exactly at the limit. The last line has no newline. These uneven lengths put line
  // ends at varied offsets.
  std::string text =
      std::string(65530, '#') + "\nname: across\r\n" + std::string(65535, ' ') + "\nversion: '2'";
  Result<Config> got = Load(Write("split.yaml", text), Environment{});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->name, "across");
  EXPECT_EQ(got->version, "2");
}

// A NUL byte would make the system open the file named by the text before it.
TEST_F(ConfigFileTest, LoadRefusesPathWithNul) {
  // The file named before the NUL exists, yet the load fails with "invalid argument". The quoted
  // path escapes the NUL as \x00, while the text after "open" carries it raw.
  std::string real = Write("agent.yaml", "name: wrong\n");
  std::string path = real + std::string(1, '\0') + "x";
  Result<Config> got = Load(path, Environment{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "qor/config: cannot open \"" + real + "\\x00x\": open " + path + ": invalid argument");
}

}  // namespace
}  // namespace qor::config
