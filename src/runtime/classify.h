#pragma once

#include <string>
#include <string_view>

// Classification of task texts and failed tool calls.
namespace qor::runtime {

// The task type of a task text (one of the kTask* words of types.h): the
// lower-cased text is searched for fixed phrases, first match by type order
// multi_step, ranking, coding, summarization, reasoning, retrieval; "general"
// otherwise.
std::string ClassifyTaskType(std::string_view task);

}  // namespace qor::runtime
