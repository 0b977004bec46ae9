#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::runtime {

// The pieces of a text between "\n" (a carriage return stays in its line;
// the empty text is one empty line).
std::vector<std::string_view> SplitLines(std::string_view text);

// The lines joined with "\n".
std::string JoinLines(const std::vector<std::string_view>& lines);
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace qor::runtime
