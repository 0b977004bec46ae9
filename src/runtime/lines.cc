/*
 * Splits text on '\n' and joins lines back with '\n', so joining the split of any text gives that
 * text back.
 */
#include "runtime/lines.h"

namespace qor::runtime {

// A trailing '\n' yields a final empty line, which lets the join restore it.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

namespace {

template <typename T>
std::string Join(const std::vector<T>& lines) {
  // Reserves one byte per line for separators, one more than is used.
  size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

std::string JoinLines(const std::vector<std::string_view>& lines) { return Join(lines); }
std::string JoinLines(const std::vector<std::string>& lines) { return Join(lines); }

}  // namespace qor::runtime
