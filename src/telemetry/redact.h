#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace qor::telemetry {

// Tool arguments: argument name to any JSON value.
using ToolArgs = std::map<std::string, json::Value>;

// True when an argument name looks secret: lower-cased byte-wise (ASCII A-Z
// only), it contains "token", "secret", "password", "passwd", "api_key",
// "apikey", "authorization", "auth", "key", "credential" or "bearer".
bool SecretKey(std::string_view name);

// A copy of the arguments in which the value of every secret-looking key is
// the text "***", at any depth: nested objects, and objects inside lists, are
// examined too. Other values are copied unchanged.
ToolArgs RedactToolArgs(const ToolArgs& args);
// No map in, no map out; otherwise as above.
std::optional<ToolArgs> RedactToolArgs(const std::optional<ToolArgs>& args);

// The compact JSON text (keys in ascending byte order) of RedactToolArgs(args),
// or nothing when a value cannot be written (a non-finite number).
std::optional<std::string> RedactedArgsText(const ToolArgs& args);

}  // namespace qor::telemetry
