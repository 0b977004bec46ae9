/*
 * Exercises the prompt texts and the tool-call protocol through the public functions. It checks
 * the exact system-prompt bytes and how a conversation is flattened, and runs table-driven parsing
 * of TOOL_CALL lines compared through ParamsText. It also covers plain-text rendering and each
 * branch of TrimToolOutput and ExtractOwner. Many rows pin edge behavior such as unnamed calls,
 * quote stripping, duplicate keys and byte cuts, so a change in parsing shows up as a failing row.
 */
#include "runtime/prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"

namespace qor::runtime {
namespace {

// The expected text is spelled out in full rather than built from the constants, so any wording
// change in the prompt must be repeated here. Two different non-empty id lists give the same
// prompt.
TEST(BuildSystemPromptTest, ToolsLoadedWrapsRenderedContextWithProtocol) {
  std::string p = BuildSystemPrompt("CTX", {"a", "b"});
  const std::string intro =
      "You are an AI agent with access to real tools. You MUST use tools to answer questions "
      "about real-world data (GitHub repos, issues, users, etc.). Do NOT guess or make up "
      "information \xE2\x80\x94 always call the appropriate tool first.\n\n";
  // Pins the intro's byte length, so a change in its escaped multi-byte sequence fails here with a
  // clear count.
  ASSERT_EQ(intro.size(), 226u);
  const std::string expected =
      intro +
      "CTX\n\n"
      "TO CALL A TOOL, respond with EXACTLY this format on a line by itself:\n"
      "TOOL_CALL: tool_name({\"param1\": \"value1\", \"param2\": \"value2\"})\n\n"
      "EXAMPLES:\n"
      "TOOL_CALL: github_list_repos({\"user\": \"velomund\"})\n"
      "TOOL_CALL: github_get_repo({\"owner\": \"velomund\", \"repo\": \"qor\"})\n"
      "TOOL_CALL: github_list_issues({\"owner\": \"velomund\", \"repo\": \"qor\"})\n\n"
      "RULES:\n"
      "1. If asked about GitHub repos, issues, PRs, or users \xE2\x86\x92 ALWAYS call a github "
      "tool first.\n"
      "2. Use ONLY the exact tool names shown above.\n"
      "3. ONE tool call per response.\n"
      "4. After receiving tool results, summarize them for the user.\n"
      "5. NEVER fabricate repository names, issue numbers, or user data.\n";
  EXPECT_EQ(p, expected);
  EXPECT_EQ(BuildSystemPrompt("CTX", {"other"}), expected);
}

// The context is dropped entirely when the id list is empty.
TEST(BuildSystemPromptTest, NoToolsIgnoresContext) {
  EXPECT_EQ(BuildSystemPrompt("CTX", {}),
            "You are a helpful assistant. Answer the user's question directly and concisely.");
}

TEST(BuildPromptTest, FlattensConversation) {
  struct Case {
    std::vector<Message> messages;
    std::string want;
  };
  // The rows cover the empty list, the single-message pass-through for either role, and a role
  // that gets no label.
  const Case cases[] = {
      {{}, "Assistant: "},
      {{{"user", "P"}}, "P"},
      {{{"assistant", "only"}}, "only"},
      {{{"user", "P"}, {"assistant", "A"}}, "User: P\n\nAssistant: A\n\nAssistant: "},
      {{{"user", "P"}, {"system", "S"}, {"user", "Q"}}, "User: P\n\nS\n\nUser: Q\n\nAssistant: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(BuildPrompt(c.messages), c.want);
  }
}

TEST(ParseResponseTest, ToolCallProtocol) {
  struct Case {
    std::string answer;
    bool has_call;
    std::string name;    // when has_call
    std::string params;  // ParamsText, when has_call
    std::string text;    // when !has_call
  };
  // Each row checks either the call name plus ParamsText of the params, or the returned text.
  // ParamsText gives the params a key-sorted form that can be compared exactly.
  const Case cases[] = {
      {"Let me search.\nSure\n  TOOL_CALL: github_search_repos({\"query\": \"web frameworks\"})\n"
       "more text",
       true, "github_search_repos", "map[query:web frameworks]", ""},
      {"TOOL_CALL github_search_repos(query=web frameworks, sort=stars)", true,
       "github_search_repos", "map[query:web frameworks sort:stars]", ""},
      {"TOOL_CALL: search(web frameworks)", true, "search", "map[query:web frameworks]", ""},
      {"TOOL_CALL: search(a, b)", true, "search", "map[query:a]", ""},
      {"TOOL_CALL: search(b, query=a)", true, "search", "map[query:a]", ""},
      {"TOOL_CALL: search(query=a, b)", true, "search", "map[query:a]", ""},
      {"TOOL_CALL: list_repos", true, "list_repos", "map[]", ""},
      {"TOOL_CALL: list_repos()", true, "list_repos", "map[]", ""},
      // A tool-call line naming no tool is no call: it is left out and the
      // rest of the answer stands (or a later line that names a tool counts).
      {"Here is my answer.\nTOOL_CALL:   \nmore", false, "", "", "Here is my answer.\nmore"},
      {"TOOL_CALL:", false, "", "", ""},
      {"a\r\n TOOL_CALL ( x )\r\nb", false, "", "", "a\r\nb"},
      {"before\nTOOL_CALL:   \nTOOL_CALL: g(x)", true, "g", "map[query:x]", ""},
      {"TOOL_CALL: f({\"a\": 1, \"b\": [1, 2]})", true, "f", "map[a:1 b:[1 2]]", ""},
      {"TOOL_CALL: f({\"a\": 1)", true, "f", "map[query:{\"a\": 1]", ""},
      {"TOOL_CALL: f({\"a\": 1} x)", true, "f", "map[query:{\"a\": 1} x]", ""},
      {"TOOL_CALL: f(x=\"1\", y='2')", true, "f", "map[x:1 y:2]", ""},
      {"TOOL_CALL: f(v=\"a')", true, "f", "map[v:a]", ""},
      {"TOOL_CALL: f(v=\"'\", w=)", true, "f", "map[v: w:]", ""},
      {"TOOL_CALL: f(a=1, a=2)", true, "f", "map[a:2]", ""},
      {"TOOL_CALL: f(=v, k = v2 )", true, "f", "map[k:v2 query:=v]", ""},
      {"TOOL_CALL: f(a) extra)", true, "f", "map[query:a) extra]", ""},
      {"TOOL_CALL: f) (x", true, "f)", "map[query:x]", ""},
      {"TOOL_CALL: f(x", true, "f", "map[query:x]", ""},
      {"TOOL_CALL: (x)", false, "", "", ""},
      {"TOOL_CALL: f(a)\r\nrest", true, "f", "map[query:a]", ""},
      {"TOOL_CALL: f({\"o\": {\"b\": 1, \"a\": null, \"b\": 3e6}, \"t\": true, \"n\": 0.5})", true,
       "f", "map[n:0.5 o:map[a:<nil> b:3e+06] t:true]", ""},
      {"tool_call: f()", false, "", "", "tool_call: f()"},
      {"TOOL_CALLx: f", false, "", "", "TOOL_CALLx: f"},
      {"TOOL_CALL", false, "", "", "TOOL_CALL"},
      {"no call here\n", false, "", "", "no call here\n"},
      {"", false, "", "", ""},
  };
  // The ASSERT stops a row whose call/no-call result is wrong, so the tool_call dereferences below
  // are never reached on an empty optional.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ParsedResponse r = ParseResponse(c.answer);
    ASSERT_EQ(r.tool_call.has_value(), c.has_call);
    if (c.has_call) {
      EXPECT_EQ(r.text, "");
      EXPECT_EQ(r.tool_call->name, c.name);
      EXPECT_EQ(ParamsText(r.tool_call->params), c.params);
      // A freshly parsed call carries an empty result and no error.
      EXPECT_EQ(r.tool_call->result, "");
      EXPECT_FALSE(r.tool_call->error.has_value());
    } else {
      EXPECT_EQ(r.text, c.text);
    }
  }
}

// JSON params keep their types, while key=value params are always strings. Blank or comma-only
// text gives no params at all.
TEST(ParseParamsTest, JsonValuesKeepTheirTypes) {
  std::map<std::string, json::Value> p = ParseParams(" {\"a\": 1, \"s\": \"x\", \"l\": [true]} ");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_TRUE(p["a"].is_number());
  // After decoding, the number no longer carries its source text.
  EXPECT_FALSE(p["a"].has_number_text());
  EXPECT_EQ(p["a"].number_double(), 1.0);
  EXPECT_TRUE(p["s"].is_string());
  EXPECT_TRUE(p["l"].is_array());
  // Item lists give texts only.
  std::map<std::string, json::Value> q = ParseParams("n=1");
  EXPECT_TRUE(q["n"].is_string());
  EXPECT_TRUE(ParseParams("   ").empty());
  EXPECT_TRUE(ParseParams(" , ,").empty());
}

// The rows follow Go's %v forms: large values switch to exponent form with a two-digit exponent
// (1234567 gives 1.234567e+06), while 120000 and 0.0001 stay plain.
TEST(PlainTextTest, GoStyleValueForms) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"\"text\"", "text"},
      {"true", "true"},
      {"null", "<nil>"},
      {"120000", "120000"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"1.5e-5", "1.5e-05"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {"[1, \"a b\", [null]]", "[1 a b [<nil>]]"},
      {"{\"z\": 1, \"a\": {\"y\": [2], \"x\": false}}", "map[a:map[x:false y:[2]] z:1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Values come straight from json::Parse, unlike the ParseParams route, which also runs
    // DecodeAny.
    Result<json::Value> v = json::Parse(c.json);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(PlainText(v.value()), c.want);
  }
}

// 9000 levels of nested lists go through ParseResponse and ParamsText, and the rendering must come
// back byte for byte.
TEST(PlainTextTest, DeepNestingDoesNotRecurse) {
  std::string text =
      "TOOL_CALL: f({\"a\": " + std::string(9000, '[') + std::string(9000, ']') + "})";
  ParsedResponse r = ParseResponse(text);
  ASSERT_TRUE(r.tool_call.has_value());
  std::string s = ParamsText(r.tool_call->params);
  EXPECT_EQ(s, "map[a:" + std::string(9000, '[') + std::string(9000, ']') + "]");
}

// Concatenates n copies of s; used to build large inputs.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Input below the limit and input exactly at the limit both come back unchanged, because the check
// is <=.
TEST(TrimToolOutputTest, ShortOutputUnchanged) {
  std::string out(1400, 'x');
  EXPECT_EQ(TrimToolOutput(out, 1500), out);
  std::string exact(1500, 'y');
  EXPECT_EQ(TrimToolOutput(exact, 1500), exact);
}

TEST(TrimToolOutputTest, NonListIsCutWithMarker) {
  std::string out = Repeat("\xC3\xA9", 1500);  // 3000 bytes; the cut falls between characters
  // The result is the 1500-byte prefix plus the 36-byte marker, 1536 bytes in all.
  std::string got = TrimToolOutput("a" + out.substr(1), 1500);
  EXPECT_EQ(got.size(), 1536u);
  EXPECT_EQ(got.substr(0, 1500), ("a" + out.substr(1)).substr(0, 1500));
  EXPECT_EQ(got.substr(1500), "\n... [trimmed by QOR to save tokens]");
}

// Thirty objects share one owner. Slimming drops node_id and private, and the per-owner cap keeps
// only the first two. The slim text fits under 1500 bytes while the input does not.
TEST(TrimToolOutputTest, SameOwnerListKeepsTwoSlimObjects) {
  std::string list = "[";
  for (int i = 0; i < 30; ++i) {
    if (i > 0) list += ",";
    list += "{\"full_name\":\"Team/repo" + std::to_string(i) +
            "\",\"stargazers_count\":" + std::to_string(100 + i) +
            ",\"node_id\":\"MDEwOlJlcG9zaXRvcnkx\",\"private\":false}";
  }
  list += "]";
  ASSERT_GT(list.size(), 1500u);
  EXPECT_EQ(TrimToolOutput(list, 1500),
            "[{\"full_name\":\"Team/repo0\",\"stargazers_count\":100},"
            "{\"full_name\":\"Team/repo1\",\"stargazers_count\":101}]");
}

// The leading null and {"other":1} are skipped without using any quota. "A" and "a" fold to one
// owner, so A/y is the third and is dropped. 1.5e3 is written as 1500, and nested label keys come
// out sorted. The id-only objects share the empty owner, so only ids 3 and 4 stay. The trailing
// blanks push the input over the limit.
TEST(TrimToolOutputTest, SlimObjectsFollowKeptKeysTextCapsAndOwners) {
  std::string desc(250, 'd');
  std::string list = "  [null, {\"other\": 1}";
  // Owners: a (three objects, only two kept), b via name, and two without owner.
  list += ",{\"name\":\"A\",\"description\":\"" + desc + "\",\"labels\":[{\"z\":1,\"a\":2}]}";
  list += ",{\"full_name\":\"a/x\",\"id\":1}";
  list += ",{\"full_name\":\"A/y\",\"id\":2}";
  list += ",{\"name\":\"B\",\"stars\":1.5e3}";
  list += ",{\"id\":3},{\"id\":4},{\"id\":5}";
  list += ",{\"id\":6},{\"name\":\"C\"}";  // C is the 11th element: never looked at
  list += "]\n";
  list += std::string(1600, ' ');
  std::string want = "[{\"description\":\"" + desc.substr(0, 200) +
                     "...\",\"labels\":[{\"a\":2,\"z\":1}],\"name\":\"A\"},"
                     "{\"full_name\":\"a/x\",\"id\":1},"
                     "{\"name\":\"B\",\"stars\":1500},"
                     "{\"id\":3},{\"id\":4}]";
  EXPECT_EQ(TrimToolOutput(list, 1500), want);
}

TEST(TrimToolOutputTest, FallsBackToCutWhenNotAListOfObjects) {
  struct Case {
    std::string name;
    std::string output;
    int64_t limit;
  };
  // Twenty objects, each keeping a 150-byte description, so the slim form is far over the 200-byte
  // limit of the last row.
  std::string objs = "[" + Repeat("{\"description\":\"" + std::string(150, 'x') + "\"},", 20);
  objs.back() = ']';
  // Every row must fall back to the plain cut: a scalar element, JSON that fails to decode, a
  // top-level object, and a slim result over the limit.
  const Case cases[] = {
      {"scalar element", "[1," + Repeat("{\"id\":1},", 200) + "{}]", 1500},
      {"bad json", "[{\"id\":1}" + std::string(2000, ' '), 1500},
      {"object not list", "{\"items\":[" + std::string(2000, ' ') + "]}", 1500},
      {"slim list too long", objs, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = TrimToolOutput(c.output, c.limit);
    EXPECT_EQ(got, c.output.substr(0, static_cast<size_t>(c.limit)) +
                       "\n... [trimmed by QOR to save tokens]");
  }
}

// No object has a kept key, so every element is skipped and the slim result is the two-byte "[]".
TEST(TrimToolOutputTest, NoKeptKeysGivesEmptyList) {
  std::string list = "[" + Repeat("{\"node_id\":\"abcdefghij\"},", 100) + "{}]";
  EXPECT_EQ(TrimToolOutput(list, 1500), "[]");
}

// A negative limit cuts to zero bytes, leaving only the marker.
TEST(TrimToolOutputTest, NegativeLimitCutsToMarkerAlone) {
  EXPECT_EQ(TrimToolOutput("abc", -5), "\n... [trimmed by QOR to save tokens]");
}

// full_name wins over name and is cut at its first '/'. A non-string full_name falls back to name,
// and lower-casing also applies to multi-byte input.
TEST(ExtractOwnerTest, FullNameThenName) {
  auto obj = [](std::vector<std::pair<std::string, json::Value>> members) {
    return std::map<std::string, json::Value>(members.begin(), members.end());
  };
  struct Case {
    std::map<std::string, json::Value> object;
    std::string want;
  };
  const Case cases[] = {
      {obj({{"full_name", json::Value::String("Team/Tools")}}), "team"},
      {obj({{"full_name", json::Value::String("\xC3\x89quipe")},
            {"name", json::Value::String("x")}}),
       "\xC3\xA9quipe"},
      {obj({{"name", json::Value::String("Django")}}), "django"},
      {obj({{"full_name", json::Value::Number(1)}, {"name", json::Value::String("N")}}), "n"},
      {obj({{"id", json::Value::Number(1)}}), ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ExtractOwner(c.object), c.want);
  }
}

}  // namespace
}  // namespace qor::runtime
