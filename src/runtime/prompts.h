#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "runtime/model_api.h"

// The texts the agent exchanges with the model and the tool-call text
// protocol. All functions are pure and cannot fail.
namespace qor::runtime {

// One turn of the agent's conversation.
struct Message {
  std::string role;  // "user" or "assistant"
  std::string content;

  bool operator==(const Message&) const = default;
};

// The system prompt: the tool-calling instructions around the rendered
// context when at least one tool is loaded (only the count of ids matters),
// otherwise the plain assistant prompt.
std::string BuildSystemPrompt(std::string_view rendered_context,
                              const std::vector<std::string>& loaded_tool_ids);

// Flattens the conversation into one user prompt: a single message is its
// content alone; otherwise "User: "/"Assistant: " + content + "\n\n" per
// message, ending in "Assistant: ".
std::string BuildPrompt(const std::vector<Message>& messages);

// What an answer holds: either a tool call (text empty) or no tool call and
// a text.
struct ParsedResponse {
  std::string text;
  std::optional<ToolCall> tool_call;
};

// Reads the first line that begins (after trimming) with "TOOL_CALL:" or
// "TOOL_CALL " and names a tool; every other line is then dropped. A
// tool-call line naming no tool ("TOOL_CALL:", "TOOL_CALL: (x)") is no tool
// call: such lines are left out and the other lines, joined with "\n", are
// the text. Without any tool-call line the answer comes back unchanged.
ParsedResponse ParseResponse(std::string_view answer);

// The tool call in the rest of one tool-call line: "name" or
// "name(params)" with the parameter text up to the last ")".
ParsedResponse ParseToolCallLine(std::string_view line);

// Parameters from a JSON object text, or else from comma-separated key=value
// items (an item without a key becomes "query" when that is still unset).
std::map<std::string, json::Value> ParseParams(std::string_view text);

// The tool output shrunk to at most `limit` bytes: a JSON list of objects is
// slimmed (10 objects, kept keys, 200-byte texts, 2 per owner); anything else
// is cut to `limit` bytes plus "\n... [trimmed by QOR to save tokens]".
std::string TrimToolOutput(std::string_view output, int64_t limit);

// The owner of a result object: the lower-cased part of "full_name" before
// its first "/", else the lower-cased "name", else empty.
std::string ExtractOwner(const std::map<std::string, json::Value>& object);

// The plain text form of a value ("%v"): text raw, true/false, numbers in
// plain form, null "<nil>", lists "[a b]", objects "map[k:v]" (keys in byte
// order).
std::string PlainText(const json::Value& value);

// Tool-call parameters as text: "map[" + "key:value" entries in byte order of
// keys, blank-separated, + "]".
std::string ParamsText(const std::map<std::string, json::Value>& params);

}  // namespace qor::runtime
