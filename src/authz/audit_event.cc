#include "authz/audit_event.h"

#include <charconv>

#include "base/json/writer.h"

namespace qor::authz {

void AppendAuditTime(std::string& out, int64_t unix_seconds) {
  constexpr int64_t kExact = int64_t{1} << 53;
  if (unix_seconds >= -kExact && unix_seconds <= kExact) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, unix_seconds);
    out.append(digits, end);
  } else {
    out += json::FormatNumber(static_cast<double>(unix_seconds));
  }
}

std::string AuditEventText(std::span<const AuditMember> members) {
  // The size of the text when nothing needs escaping and times have at most
  // ten digits; more only makes the text grow.
  size_t size = 2;
  for (const AuditMember& m : members)
    size += m.key.size() + 4 + (m.is_time ? 10 : m.text.size() + 2);
  std::string out;
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    const AuditMember& m = members[i];
    if (i > 0) out += ',';
    json::AppendQuoted(out, m.key);
    out += ':';
    if (m.is_time) {
      AppendAuditTime(out, m.time);
    } else {
      json::AppendQuoted(out, m.text);
    }
  }
  out += '}';
  return out;
}

}  // namespace qor::authz
