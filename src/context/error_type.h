#pragma once

#include <cstdint>
#include <string_view>

namespace qor::context {

// The class of a failed attempt, as the agent reports it. Any int64 value may
// occur; values outside the named ones are "unknown".
enum class ErrorType : int64_t {
  kNone = 0,
  kToolNotFound = 1,
  kToolMisuse = 2,
  kToolFailed = 3,
  kNoRelevantTool = 4,
  kContextOverflow = 5,
};

// "none", "tool_not_found", "tool_misuse", "tool_failed", "no_relevant_tool",
// "context_overflow"; "unknown" for any other value, negative ones included.
std::string_view ErrorTypeName(ErrorType t);

}  // namespace qor::context
