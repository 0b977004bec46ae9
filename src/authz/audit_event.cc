/*
 * Builds the compact JSON text of an audit event, writing members in the given order; the size
 * hint only reserves capacity, and times inside ±2^53 are written as exact integer digits, others
 * through their double value.
 */
#include "authz/audit_event.h"

#include <charconv>

#include "base/json/writer.h"

namespace qor::authz {

size_t AuditEventSizeHint(std::span<const AuditMember> members) {
  // Two for the braces; each member adds its key's two quotes, a colon and a comma (4), plus the
  // value.
  size_t size = 2;
  for (const AuditMember& m : members)
    size += m.key.size() + 4 + (m.is_time ? 10 : m.text.size() + 2);
  return size;
}

void AppendAuditValue(std::string& out, const AuditMember& m) {
  if (!m.is_time) {
    json::AppendQuoted(out, m.text);
    return;
  }
  // Beyond 2^53 a double can't hold every integer, so the time is written as its rounded double.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (m.time >= -kExact && m.time <= kExact) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, m.time);
    out.append(digits, end);
  } else {
    out += json::FormatNumber(static_cast<double>(m.time));
  }
}

std::string AuditEventText(std::span<const AuditMember> members) {
  std::string out;
  out.reserve(AuditEventSizeHint(members));
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    const AuditMember& m = members[i];
    if (i > 0) out += ',';
    json::AppendQuoted(out, m.key);
    out += ':';
    AppendAuditValue(out, m);
  }
  out += '}';
  return out;
}

}  // namespace qor::authz
