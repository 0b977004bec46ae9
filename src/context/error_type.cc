/*
 * Maps each ErrorType enumerator to its snake_case name; the return after the switch covers any
 * other int64 value, which the enum's fixed underlying type allows.
 */
#include "context/error_type.h"

namespace qor::context {

std::string_view ErrorTypeName(ErrorType t) {
  switch (t) {
    case ErrorType::kNone:
      return "none";
    case ErrorType::kToolNotFound:
      return "tool_not_found";
    case ErrorType::kToolMisuse:
      return "tool_misuse";
    case ErrorType::kToolFailed:
      return "tool_failed";
    case ErrorType::kNoRelevantTool:
      return "no_relevant_tool";
    case ErrorType::kContextOverflow:
      return "context_overflow";
  }
  return "unknown";
}

}  // namespace qor::context
