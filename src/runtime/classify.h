#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "context/error_type.h"

// Classification of task texts and failed tool calls.
namespace qor::runtime {

// The task type of a task text (one of the kTask* words of types.h): the
// lower-cased text is searched for fixed phrases, first match by type order
// multi_step, ranking, coding, summarization, reasoning, retrieval; "general"
// otherwise.
std::string ClassifyTaskType(std::string_view task);

// The context engine's class of a failed tool call, by case-sensitive search
// of the error text: kToolMisuse for "missing required params" or "params
// required", kToolNotFound for "no handler", kToolFailed otherwise.
context::ErrorType ClassifyToolError(const Error& err);

}  // namespace qor::runtime
