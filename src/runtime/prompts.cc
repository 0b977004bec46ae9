/*
 * Builds the texts exchanged with the model and reads its answers back. BuildSystemPrompt and
 * BuildPrompt assemble what is sent. ParseResponse finds a TOOL_CALL line and passes the rest of
 * it to ParseToolCallLine and ParseParams. TrimToolOutput shrinks tool results to a byte limit: a
 * JSON list of objects is decoded, cut down by SlimList to kept keys and a per-owner quota, and
 * re-encoded, while anything else is cut with a marker. PlainText and ParamsText render values in
 * a bracketed list/map form using an explicit stack instead of recursion. No function keeps state
 * between calls.
 */
#include "runtime/prompts.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runtime/lines.h"

namespace qor::runtime {
namespace {

// Opens the tool-mode system prompt; BuildSystemPrompt places the rendered context directly after
// it.
constexpr std::string_view kToolsIntro =
    "You are an AI agent with access to real tools. You MUST use tools to answer questions "
    "about real-world data (GitHub repos, issues, users, etc.). Do NOT guess or make up "
    "information — always call the appropriate tool first.\n\n";

// Closes the tool-mode prompt. Its "TOOL_CALL: name({json})" shape is the one ParseResponse and
// ParseToolCallLine read back, so the prefix and call shape here have to stay in step with that
// parser.
constexpr std::string_view kToolsProtocol =
    "TO CALL A TOOL, respond with EXACTLY this format on a line by itself:\n"
    "TOOL_CALL: tool_name({\"param1\": \"value1\", \"param2\": \"value2\"})\n\n"
    "EXAMPLES:\n"
    "TOOL_CALL: github_list_repos({\"user\": \"velomund\"})\n"
    "TOOL_CALL: github_get_repo({\"owner\": \"velomund\", \"repo\": \"qor\"})\n"
    "TOOL_CALL: github_list_issues({\"owner\": \"velomund\", \"repo\": \"qor\"})\n\n"
    "RULES:\n"
    "1. If asked about GitHub repos, issues, PRs, or users → ALWAYS call a github tool first.\n"
    "2. Use ONLY the exact tool names shown above.\n"
    "3. ONE tool call per response.\n"
    "4. After receiving tool results, summarize them for the user.\n"
    "5. NEVER fabricate repository names, issue numbers, or user data.\n";

// Used alone when no tool ids are loaded; the rendered context is dropped in that case.
constexpr std::string_view kPlainSystemPrompt =
    "You are a helpful assistant. Answer the user's question directly and concisely.";

// Appended after every byte cut made by CutWithMarker, so a cut result is always the kept prefix
// followed by these 36 bytes.
constexpr std::string_view kTrimMarker = "\n... [trimmed by QOR to save tokens]";

// Only the first ten list elements are ever examined, even when some of them are nulls or get
// dropped.
constexpr size_t kMaxTrimmedItems = 10;
// A kept string longer than this many bytes is cut to exactly this many bytes and gets "..."
// appended; the cut counts bytes, not characters.
constexpr size_t kMaxTextBytes = 200;
// The third and later objects with the same ExtractOwner result are skipped; objects with no owner
// all share the empty key and so share one quota.
constexpr int64_t kMaxPerOwner = 2;

// Keys copied into slimmed objects; every other member is dropped. IsKeptKey searches this list
// linearly.
constexpr std::string_view kKeptKeys[] = {"name",
                                          "full_name",
                                          "title",
                                          "description",
                                          "stars",
                                          "stargazers_count",
                                          "id",
                                          "number",
                                          "state",
                                          "url",
                                          "html_url",
                                          "author",
                                          "created_at",
                                          "labels",
                                          "language",
                                          "forks_count",
                                          "open_issues_count"};

bool IsKeptKey(std::string_view key) {
  return std::find(std::begin(kKeptKeys), std::end(kKeptKeys), key) != std::end(kKeptKeys);
}

// Decodes text as one JSON value in dynamically typed form.
Result<json::Value> DecodeAnyText(std::string_view text) {
  // A parse error returns early through the macro, and a value that parses but fails DecodeAny
  // also returns early.
  QOR_ASSIGN_OR_RETURN(json::Value parsed, json::Parse(text));
  json::Value v;
  QOR_TRY(json::DecodeAny(parsed, &v));
  return v;
}

// Keeps the first `limit` bytes: none when limit is zero or negative, all of them when limit
// exceeds the size. It then adds kTrimMarker. For example, limit 1500 on 3000 bytes gives 1500 +
// 36 = 1536 bytes. The cut can split a multi-byte character.
std::string CutWithMarker(std::string_view output, int64_t limit) {
  size_t n = limit <= 0 ? 0 : static_cast<size_t>(limit);
  n = std::min(n, output.size());
  std::string out(output.substr(0, n));
  out.append(kTrimMarker);
  return out;
}

// The slimmed list of result objects, or nothing when the output is not a
// JSON list of objects (null elements counting as empty objects).
std::optional<std::string> SlimList(std::string_view output) {
  std::string_view trimmed = utf8::TrimSpace(output);
  // A cheap prefix check before decoding: text that does not start with '[' after trimming cannot
  // be a list.
  if (!trimmed.starts_with('[')) return std::nullopt;
  Result<json::Value> decoded = DecodeAnyText(trimmed);
  if (!decoded.has_value() || !decoded.value().is_array()) return std::nullopt;
  std::span<const json::Value> items = std::as_const(decoded.value()).array();
  for (const json::Value& item : items) {
    // A single scalar or nested-list element rejects the whole output, so TrimToolOutput falls
    // back to a plain byte cut.
    if (!item.is_object() && !item.is_null()) return std::nullopt;
  }
  // Incremented before the quota test, so skipped objects still raise their owner's count.
  std::map<std::string, int64_t> per_owner;
  json::Writer w;
  w.BeginArray();
  // `i` counts raw elements, including nulls and objects that end up dropped.
  for (size_t i = 0; i < items.size() && i < kMaxTrimmedItems; ++i) {
    if (items[i].is_null()) continue;  // an empty object has no kept key
    // std::map orders members by key bytes, so slim objects are written with sorted keys whatever
    // the input order; a key repeated in the input keeps its last value.
    std::map<std::string, json::Value> slim;
    for (const json::Member& m : items[i].object()) {
      if (!IsKeptKey(m.key)) continue;
      // Only string values are capped; for example, a 250-byte description becomes its first 200
      // bytes plus "...". Nested values such as labels are copied whole.
      if (m.value.is_string() && m.value.string_value().size() > kMaxTextBytes) {
        slim[std::string(m.key)] =
            json::Value::String(StrCat({m.value.string_value().substr(0, kMaxTextBytes), "..."}));
      } else {
        slim[std::string(m.key)] = m.value;
      }
    }
    // An object with no kept key produces nothing and does not count toward any owner.
    if (slim.empty()) continue;
    // The owner is read from the slimmed object, so it comes from full_name or name only when they
    // were kept. Objects with neither fall under the empty owner.
    if (++per_owner[ExtractOwner(slim)] > kMaxPerOwner) continue;
    w.BeginObject();
    for (const auto& [key, value] : slim) {
      w.Key(key);
      w.Write(value);
    }
    w.EndObject();
  }
  w.EndArray();
  // If the writer fails, the slim attempt is abandoned and TrimToolOutput falls back to the plain
  // cut.
  Result<std::string> text = w.Finish();
  if (!text.has_value()) return std::nullopt;
  return std::move(text.value());
}

// Scalars are written at once by `begin`; a container gets its opening bracket there and is pushed
// as a Frame, and the loop below writes its children and its closing ']'. Nesting depth therefore
// grows the `open` vector rather than the call stack.
void AppendPlain(const json::Value& root, std::string& out) {
  // Containers being written, with the index of the next child.
  struct Frame {
    const json::Value* value;
    size_t next;
    std::vector<size_t> order;  // object members by key, last repeat kept
  };
  std::vector<Frame> open;
  // Writes a scalar whole, or writes a container's opening bracket and pushes its frame; it never
  // writes a container's children itself.
  auto begin = [&](const json::Value& v) {
    switch (v.type()) {
      case json::Value::Type::kNull:
        out += "<nil>";
        break;
      case json::Value::Type::kBool:
        out += v.bool_value() ? "true" : "false";
        break;
      case json::Value::Type::kNumber: {
        double d = v.number_double();
        // The decode's status is discarded; `d` starts as number_double(), so it holds a value
        // either way. For example, 1234567 prints as 1.234567e+06 and 120000 prints as 120000.
        if (v.has_number_text()) (void)json::DecodeDouble(v, &d).has_value();
        out += FormatPlain(d);
        break;
      }
      case json::Value::Type::kString:
        out += v.string_value();
        break;
      case json::Value::Type::kArray:
        out += '[';
        // Stores a pointer into the value tree, so `root` must outlive the loop.
        open.push_back({&v, 0, {}});
        break;
      case json::Value::Type::kObject: {
        out += "map[";
        std::span<const json::Member> members = v.object();
        // A stable sort by key keeps equal keys in input order, and the loop below keeps only the
        // last of each run. For example, {"b":1,"a":null,"b":3e6} prints as map[a:<nil> b:3e+06].
        std::vector<size_t> order(members.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return members[a].key < members[b].key; });
        std::vector<size_t> kept;
        for (size_t i = 0; i < order.size(); ++i) {
          if (i + 1 < order.size() && members[order[i + 1]].key == members[order[i]].key) continue;
          kept.push_back(order[i]);
        }
        open.push_back({&v, 0, std::move(kept)});
        break;
      }
    }
  };
  begin(root);
  // Each pass either closes the top container or starts its next child. A child container is
  // pushed and handled on the following pass, which gives depth-first output.
  while (!open.empty()) {
    // `next` is advanced here, before `begin` runs, because a push inside `begin` can reallocate
    // `open` and invalidate `top`.
    Frame& top = open.back();
    size_t i = top.next++;
    if (top.value->is_array()) {
      if (i >= top.value->array().size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      // Elements are separated by a single blank and no comma.
      if (i > 0) out += ' ';
      begin(top.value->array()[i]);
    } else {
      if (i >= top.order.size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (i > 0) out += ' ';
      // Members are read through the sorted, de-duplicated index list, not in their stored order.
      const json::Member& m = top.value->object()[top.order[i]];
      out += m.key;
      out += ':';
      begin(m.value);  // may grow `open`; `top` is not used afterwards
    }
  }
}

}  // namespace

// With tools, the parts are joined as intro, context, a blank line, then the protocol; the context
// is inserted as given.
std::string BuildSystemPrompt(std::string_view rendered_context,
                              const std::vector<std::string>& loaded_tool_ids) {
  if (loaded_tool_ids.empty()) return std::string(kPlainSystemPrompt);
  return StrCat({kToolsIntro, rendered_context, "\n\n", kToolsProtocol});
}

// An empty list yields just "Assistant: ". A message whose role is neither user nor assistant gets
// no label; for example, a system message "S" is written as "S\n\n".
std::string BuildPrompt(const std::vector<Message>& messages) {
  if (messages.size() == 1) return messages[0].content;
  std::string out;
  for (const Message& m : messages) {
    if (m.role == "user") {
      out += "User: ";
    } else if (m.role == "assistant") {
      out += "Assistant: ";
    }
    out += m.content;
    out += "\n\n";
  }
  out += "Assistant: ";
  return out;
}

// The first tool-call line that yields a named tool ends the scan, and its result is returned at
// once, so lines before and after it are discarded.
ParsedResponse ParseResponse(std::string_view answer) {
  std::vector<std::string_view> lines = SplitLines(answer);
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  for (std::string_view line : lines) {
    std::string_view t = utf8::TrimSpace(line);
    // Both prefixes are exactly ten bytes long, so substr(10) is the rest of the line after either
    // one. Matching is case-sensitive, so "tool_call:" stays as text.
    if (t.size() >= 10 && (t.starts_with("TOOL_CALL:") || t.starts_with("TOOL_CALL "))) {
      ParsedResponse parsed = ParseToolCallLine(utf8::TrimSpace(t.substr(10)));
      if (parsed.tool_call.has_value() && !parsed.tool_call->name.empty()) return parsed;
      // A tool-call line that names no tool calls nothing: it is left out and
      // the rest of the answer stands.
      continue;
    }
    kept.push_back(line);
  }
  // When no line was removed, the original bytes come back unchanged. Otherwise JoinLines rebuilds
  // the text; for example, "a\r\n TOOL_CALL ( x )\r\nb" gives "a\r\nb".
  if (kept.size() == lines.size()) return {std::string(answer), std::nullopt};
  return {JoinLines(kept), std::nullopt};
}

// Without '(', the whole trimmed rest is the name. With '(', the name is the trimmed text before
// the first '(' and may be empty, which ParseResponse rejects. The parameters run to the last ')'
// after that '(', or to the end if there is none. For example, "f) (x" gives the name "f)" and the
// params "x".
ParsedResponse ParseToolCallLine(std::string_view line) {
  size_t p = line.find('(');
  if (p == std::string_view::npos) {
    std::string_view name = utf8::TrimSpace(line);
    if (name.empty()) return {std::string(line), std::nullopt};
    ToolCall call;
    call.name = std::string(name);
    return {"", std::move(call)};
  }
  size_t q = line.rfind(')');
  std::string_view params =
      (q != std::string_view::npos && q > p) ? line.substr(p + 1, q - p - 1) : line.substr(p + 1);
  ToolCall call;
  call.name = std::string(utf8::TrimSpace(line.substr(0, p)));
  call.params = ParseParams(params);
  return {"", std::move(call)};
}

// JSON is tried only when the trimmed text starts with '{' and decodes to an object. Anything
// else, including malformed JSON, goes to the item split, so "{\"a\": 1" becomes one query item.
std::map<std::string, json::Value> ParseParams(std::string_view text) {
  std::map<std::string, json::Value> params;
  std::string_view t = utf8::TrimSpace(text);
  if (t.empty()) return params;
  if (t.starts_with('{')) {
    Result<json::Value> decoded = DecodeAnyText(t);
    if (decoded.has_value() && decoded.value().is_object()) {
      // Each assignment overwrites, so a key repeated in the JSON keeps its last value.
      for (json::Member& m : decoded.value().object())
        params[std::string(m.key)] = std::move(m.value);
      return params;
    }
  }
  // After the last item `start` moves one past the end, which ends the loop. A trailing comma
  // therefore produces one empty item, and that item is skipped.
  size_t start = 0;
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    std::string_view item =
        t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? t.size() + 1 : comma + 1;
    item = utf8::TrimSpace(item);
    size_t eq = item.find('=');
    // The item is already trimmed, so eq > 0 guarantees a non-blank key. "=v" has no key and is
    // handled as a bare item.
    if (eq != std::string_view::npos && eq > 0) {
      std::string_view key = utf8::TrimSpace(item.substr(0, eq));
      std::string_view value = utf8::TrimSpace(item.substr(eq + 1));
      // Quotes are stripped as runs from both ends, any mix of ' and ", not as matched pairs. For
      // example, v="a' gives a, and a value made only of quotes becomes empty.
      size_t first = value.find_first_not_of("\"'");
      if (first == std::string_view::npos) {
        value = {};
      } else {
        value = value.substr(first, value.find_last_not_of("\"'") - first + 1);
      }
      params[std::string(key)] = json::Value::String(std::string(value));
    } else if (!item.empty() && !params.contains("query")) {
      params["query"] = json::Value::String(std::string(item));
    }
  }
  return params;
}

std::string TrimToolOutput(std::string_view output, int64_t limit) {
  // Output within the limit is returned unchanged. A negative limit never passes this test or the
  // slim test, so it always ends in the cut.
  if (limit >= 0 && output.size() <= static_cast<uint64_t>(limit)) return std::string(output);
  // The slim form is used only when it fits the limit. Otherwise the original output, not the slim
  // text, is cut.
  if (std::optional<std::string> slim = SlimList(output);
      slim.has_value() && limit >= 0 && slim->size() <= static_cast<uint64_t>(limit)) {
    return std::move(*slim);
  }
  return CutWithMarker(output, limit);
}

// A non-string full_name falls through to name. When full_name has no '/', find returns npos and
// the whole value is used.
std::string ExtractOwner(const std::map<std::string, json::Value>& object) {
  if (auto it = object.find("full_name"); it != object.end() && it->second.is_string()) {
    std::string_view full = it->second.string_value();
    return utf8::ToLower(full.substr(0, full.find('/')));
  }
  if (auto it = object.find("name"); it != object.end() && it->second.is_string()) {
    return utf8::ToLower(it->second.string_value());
  }
  return "";
}

std::string PlainText(const json::Value& value) {
  std::string out;
  AppendPlain(value, out);
  return out;
}

// Keys come from std::map, so they print in byte order. Each value goes through the same renderer
// as PlainText, unquoted; for example, {query:"web frameworks"} prints as map[query:web
// frameworks].
std::string ParamsText(const std::map<std::string, json::Value>& params) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    AppendPlain(value, out);
  }
  out += ']';
  return out;
}

}  // namespace qor::runtime
